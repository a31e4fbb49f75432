/*
 * Builds a user token from the peer's ids and puts it on the calling thread until destruction.
 */
#include "impersonation.h"

#include "win32/security_token.h"

namespace cryptodisk {

Impersonation::Impersonation(const PeerIdentity& identity) {
    std::vector<DWORD> groups(identity.groups.begin(), identity.groups.end());
    if (!ZelCreateUserToken(identity.userId, identity.groupId, DWORD(groups.size()),
                            groups.empty() ? nullptr : groups.data(), &token_)) {
        // With the token null and active_ still false, the destructor neither reverts nor closes
        // anything.
        token_ = nullptr;
        return;
    }
    active_ = ImpersonateLoggedOnUser(token_) != FALSE;
}

Impersonation::~Impersonation() {
    // The thread stops using the token before the handle is closed.
    if (active_) RevertToSelf();
    if (token_) CloseHandle(token_);
}

}  // namespace cryptodisk
