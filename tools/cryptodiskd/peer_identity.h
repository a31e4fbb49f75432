// The identity of the process at the other end of a Unix socket, as the
// kernel reports it (SO_PEERCRED, SO_PEERGROUPS): never what the peer says.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace cryptodisk {

struct PeerIdentity {
    uid_t userId = 0;
    gid_t groupId = 0;
    std::vector<gid_t> groups;  // supplementary groups, empty when unknown
};

// nullopt when the kernel gives no credentials for the socket.
std::optional<PeerIdentity> IdentityOfPeer(int socket);

}  // namespace cryptodisk
