// Impersonation: while it lives, the calling thread accesses files with a
// peer's identity (the platform's user token and ImpersonateLoggedOnUser);
// the disk operations it starts keep that identity on their worker threads.
#pragma once

#include "peer_identity.h"
#include "win32/handle.h"

namespace cryptodisk {

class Impersonation final {
public:
    explicit Impersonation(const PeerIdentity& identity);
    ~Impersonation();  // RevertToSelf, close the token
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;

    // False when the daemon may not take the identity; nothing may run then.
    bool Active() const { return active_; }

private:
    HANDLE token_ = nullptr;
    bool active_ = false;
};

}  // namespace cryptodisk
