/*
 * Serves one client of the daemon: receives a frame, decodes it, handles it under the caller's
 * identity and sends the reply, until the peer closes, an error occurs or Stop is called. Handle
 * asks the guard to admit the request, has Execute run it, lets the guard screen the reply and
 * then updates the mount ledger. The session and both ledgers are held by reference, so they must
 * outlive the connection. closeLock_ keeps Stop and the final close apart.
 */
#include "client_connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "impersonation.h"
#include "request_codec.h"

namespace cryptodisk {
namespace {

// How long a connection may wait with no request begun, how long the daemon
// waits for the rest of a request once its first byte came, however it is
// spread, and for a caller to take a reply.
constexpr ReceiveLimits requestLimits{std::chrono::seconds(60), std::chrono::seconds(10)};
constexpr int sendSeconds = 60;

// Bounds each send, so a caller that stops reading cannot hold this thread for ever.
void SetSendTimeout(int socket) {
    const timeval timeout{sendSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

ClientConnection::ClientConnection(UniqueFd socket, PeerIdentity identity, ManagerSession& session, MountLedger& ledger,
                                   ConversionLedger& conversions)
    : channel_(std::move(socket)),
      identity_(std::move(identity)),
      session_(session),
      ledger_(ledger),
      conversions_(conversions),
      guard_(session, ledger, conversions) {
    SetSendTimeout(channel_.Fd());
}

// Meant for another thread: the shutdown makes a blocked receive return, which ends Serve. The
// descriptor is not closed here, since Serve may still be using it.
void ClientConnection::Stop() {
    std::scoped_lock guard(closeLock_);
    if (channel_.Fd() >= 0) ::shutdown(channel_.Fd(), SHUT_RDWR);
}

// The close takes the lock that Stop takes; otherwise Stop could shut down a descriptor number
// that was already closed and given to something else.
void ClientConnection::Serve() {
    ServeRequests();
    std::scoped_lock guard(closeLock_);
    channel_.Close();
}

void ClientConnection::ServeRequests() {
    for (;;) {
        SecureBytes frame;
        const ReceiveStatus status = channel_.Receive(frame, requestLimits);
        if (status == ReceiveStatus::Closed || status == ReceiveStatus::Failed) return;
        Request request;
        // A frame that cannot be understood gets one reply and ends the connection, while a closed
        // or failed one ends it without a reply.
        if (status == ReceiveStatus::Malformed || !DecodeRequest(frame, request)) {
            channel_.Send(EncodeReply(ReplyWith(zel::eInvalidArgument)));
            return;
        }
        if (!channel_.Send(EncodeReply(Handle(request, identity_)))) return;
    }
}

// The inner block bounds the impersonation: admission, execution and screening run as the caller,
// and Note runs after the daemon's own identity is back.
Reply ClientConnection::Handle(const Request& request, const PeerIdentity& identity) {
    Reply reply;
    {
        const Impersonation impersonation(identity);
        // Without the caller's identity nothing may run, or the request would act with the
        // daemon's rights.
        if (!impersonation.Active()) return ReplyWith(zel::eAccessDenied);
        Admission admission;
        if (const zel::result_t refused = guard_.Admit(request, identity, admission); zel::Failed(refused)) {
            reply = ReplyWith(refused);
            reply.cryptoDisk = refused;
            return reply;
        }
        // The guard may put its own request in place of the caller's. Only Execute sees that one;
        // Screen and Note get the request as it was sent.
        reply = guard_.Screen(request, Execute(admission.admitted ? *admission.admitted : request, identity), identity);
    }
    Note(request, reply, identity);
    return reply;
}

// Runs while the caller is impersonated.
Reply ClientConnection::Execute(const Request& request, const PeerIdentity& identity) {
    // A cancellation is not registered as a conversion and reports no progress.
    if (request.command == Command::CancelConvert) return session_.Executor().Execute(request);
    // The registration lasts until this function returns, so the conversion is on record for as
    // long as it runs, even if it ends by an exception.
    const std::optional<ConversionLedger::Registration> conversion =
        request.command == Command::Convert ? std::make_optional<ConversionLedger::Registration>(
                                                  conversions_, request.path, identity.userId)
                                            : std::nullopt;
    // Progress frames go out on the same channel, ahead of the final reply, which ServeRequests
    // sends after this returns.
    return session_.Executor().Execute(request,
                                       [&](const Progress& progress) { channel_.Send(EncodeProgress(progress)); });
}

void ClientConnection::Note(const Request& request, const Reply& reply, const PeerIdentity& identity) {
    if (zel::Failed(reply.result)) return;
    if (request.command == Command::Mount) {
        if (const std::optional<VolumeContainer> container = session_.MountedContainer(reply.letter))
            ledger_.Record({*container, reply.letter, identity.userId, request.path});
    }
    // The test holds for an entry whose letter still has the recorded container. A letter that is
    // free, or that now has another container, fails it.
    if (request.command == Command::Unmount)
        ledger_.Prune([&](const MountLedger::Entry& entry) {
            return session_.MountedContainer(entry.letter) == entry.container;
        });
}

}  // namespace cryptodisk
