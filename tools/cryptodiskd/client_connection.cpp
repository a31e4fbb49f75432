#include "client_connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>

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

ClientConnection::ClientConnection(UniqueFd socket, ManagerSession& session, MountLedger& ledger)
    : channel_(std::move(socket)), session_(session), ledger_(ledger) {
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

// The path is examined with the caller's rights, so it names what the caller
// itself can reach; the owner comes from the ledger's record of the opened
// container, and a mounted container that the ledger does not hold is root's.
zel::result_t ClientConnection::CheckMountOwner(const Request& request, const PeerIdentity& identity) {
    if (!ActsOnMountedVolume(request.command) || identity.userId == 0) return zel::sOk;
    struct stat status {};
    if (::stat(request.path.c_str(), &status) != 0) return errno == ENOENT ? zel::eFileNotFound : zel::eAccessDenied;
    const VolumeContainer container{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    if (const std::optional<uid_t> owner = ledger_.Owner(container))
        return *owner == identity.userId ? zel::sOk : zel::eAccessDenied;
    return IsMounted(container) ? zel::eAccessDenied : zel::sOk;
}

bool ClientConnection::IsMounted(const VolumeContainer& container) {
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if (session_.MountedContainer(letter) == container) return true;
    return false;
}

Reply ClientConnection::Handle(const Request& request, const PeerIdentity& identity) {
    Reply reply;
    {
        const Impersonation impersonation(identity);
        if (!impersonation.Active()) return ReplyWith(zel::eAccessDenied);
        if (const zel::result_t refused = CheckMountOwner(request, identity); zel::Failed(refused))
            return ReplyWith(refused);
        reply = session_.Executor().Execute(request,
                                            [&](const Progress& progress) { channel_.Send(EncodeProgress(progress)); });
    }
    Note(request, reply, identity);
    return reply;
}

void ClientConnection::Note(const Request& request, const Reply& reply, const PeerIdentity& identity) {
    if (zel::Failed(reply.result)) return;
    if (request.command == Command::Mount) {
        if (const std::optional<VolumeContainer> container = session_.MountedContainer(reply.letter))
            ledger_.Record({*container, reply.letter, identity.userId, request.path});
    }
    if (request.command == Command::Unmount)
        ledger_.Prune([&](const MountLedger::Entry& entry) {
            return session_.MountedContainer(entry.letter) == entry.container;
        });
}

}  // namespace cryptodisk
