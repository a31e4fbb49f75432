#include "daemon_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame_channel.h"
#include "request_codec.h"
#include "unix_socket.h"

namespace cryptodisk {

// Passwords go only to a daemon of root or of the caller's own user: any
// other user could have put a look-alike socket at the path.
void DaemonClient::CheckDaemonIdentity(int socket) const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        throw DaemonError("Cannot tell who serves " + socketPath_ + ": " + std::strerror(errno));
    if (credentials.uid != 0 && credentials.uid != ::geteuid())
        throw DaemonError("The process serving " + socketPath_ + " runs as user " + std::to_string(credentials.uid) +
                          ", neither root nor you; nothing was sent to it");
}

Reply DaemonClient::Execute(const Request& request, const std::function<void(const Progress&)>& progress) {
    UniqueFd socket = ConnectUnixSocket(socketPath_);
    if (!socket.Valid())
        throw DaemonError("Cannot reach the crypto disk daemon at " + socketPath_ + ": " + std::strerror(errno));
    CheckDaemonIdentity(socket.Get());
    FrameChannel channel(std::move(socket));
    // A daemon that turns the caller away answers before it reads anything and
    // closes: its answer is read even when the request could not be sent.
    const bool sent = channel.Send(EncodeRequest(request));
    for (;;) {
        SecureBytes frame;
        const ReceiveStatus status = channel.Receive(frame);
        if (status == ReceiveStatus::Closed && !sent)
            throw DaemonError("The crypto disk daemon at " + socketPath_ + " closed the connection");
        if (status == ReceiveStatus::Closed)
            throw DaemonError("The crypto disk daemon at " + socketPath_ + " ended the connection without an answer");
        if (status != ReceiveStatus::Frame)
            throw DaemonError("The crypto disk daemon at " + socketPath_ + " sent a broken message");
        const std::optional<MessageKind> kind = PeekKind(frame);
        Progress step;
        Reply reply;
        if (kind == MessageKind::Progress && DecodeProgress(frame, step)) {
            if (progress) progress(step);
        } else if (kind == MessageKind::Reply && DecodeReply(frame, reply)) {
            if (reply.result == zel::eInsufficientResources)
                throw DaemonError("The crypto disk daemon at " + socketPath_ +
                                  " is busy with as many requests as it takes at once; "
                                  "try again when some of them have ended");
            return reply;
        } else {
            throw DaemonError("The crypto disk daemon at " + socketPath_ + " sent a message this program cannot read");
        }
    }
}

}  // namespace cryptodisk
