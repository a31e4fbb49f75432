#include "client_connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "impersonation.h"
#include "request_codec.h"

namespace cryptodisk {
namespace {

// How long a caller may keep the daemon waiting for the bytes of a request,
// or for taking a reply.
constexpr int idleSeconds = 60;

void SetTimeouts(int socket) {
    const timeval timeout{idleSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool ActsOnMountedVolume(Command command) {
    return command == Command::Unmount || command == Command::Format || command == Command::CancelFormat;
}

}  // namespace

ClientConnection::ClientConnection(UniqueFd socket, RequestExecutor& executor, MountLedger& ledger)
    : channel_(std::move(socket)), executor_(executor), ledger_(ledger) {
    SetTimeouts(channel_.Fd());
}

void ClientConnection::Stop() {
    std::scoped_lock guard(closeLock_);
    if (channel_.Fd() >= 0) ::shutdown(channel_.Fd(), SHUT_RDWR);
}

void ClientConnection::Serve() {
    ServeRequests();
    std::scoped_lock guard(closeLock_);
    channel_.Close();
}

void ClientConnection::ServeRequests() {
    const std::optional<PeerIdentity> identity = IdentityOfPeer(channel_.Fd());
    if (!identity) return;
    for (;;) {
        SecureBytes frame;
        const ReceiveStatus status = channel_.Receive(frame);
        if (status == ReceiveStatus::Closed || status == ReceiveStatus::Failed) return;
        Request request;
        if (status == ReceiveStatus::Malformed || !DecodeRequest(frame, request)) {
            channel_.Send(EncodeReply(ReplyWith(zel::eInvalidArgument)));
            return;
        }
        if (!channel_.Send(EncodeReply(Handle(request, *identity)))) return;
    }
}

bool ClientConnection::MayTouchMount(const Request& request, const PeerIdentity& identity) const {
    if (!ActsOnMountedVolume(request.command) || identity.userId == 0) return true;
    const std::optional<uid_t> owner = ledger_.Owner(request.path);
    return !owner || *owner == identity.userId;
}

Reply ClientConnection::Handle(const Request& request, const PeerIdentity& identity) {
    if (!MayTouchMount(request, identity)) return ReplyWith(zel::eAccessDenied);
    Reply reply;
    {
        const Impersonation impersonation(identity);
        if (!impersonation.Active()) return ReplyWith(zel::eAccessDenied);
        reply = executor_.Execute(request, [&](const Progress& progress) { channel_.Send(EncodeProgress(progress)); });
    }
    Note(request, reply, identity);
    return reply;
}

void ClientConnection::Note(const Request& request, const Reply& reply, const PeerIdentity& identity) {
    if (zel::Failed(reply.result)) return;
    if (request.command == Command::Mount) ledger_.Record(request.path, identity.userId);
    if (request.command == Command::Unmount) ledger_.Forget(request.path);
}

}  // namespace cryptodisk
