#include "peer_identity.h"

#include <sys/socket.h>

#include <cerrno>

namespace cryptodisk {

std::optional<PeerIdentity> IdentityOfPeer(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    PeerIdentity identity{credentials.uid, credentials.gid, {}};
    // Without the peer's supplementary groups it acts with its own user and
    // group only, which grants less, never more.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            identity.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE) break;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return identity;
}

}  // namespace cryptodisk
