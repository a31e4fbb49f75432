#include "warden/fuse/process_identity_scope.h"

#include <unistd.h>

#include "win32/security_token.h"
#include "win32/thread.h"

namespace encryption::warden {
namespace {

HANDLE ThreadToken() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE, &token)) return nullptr;
    return token;
}

}  // namespace

ProcessIdentityScope::ProcessIdentityScope() : impersonation_(ThreadToken()) { RevertToSelf(); }

ProcessIdentityScope::~ProcessIdentityScope() {
    if (!impersonation_) return;
    ImpersonateLoggedOnUser(impersonation_);
    CloseHandle(impersonation_);
}

UserIdentity CallerIdentity() {
    UserIdentity identity{static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid())};
    if (HANDLE token = ThreadToken()) {
        DWORD userId = 0;
        DWORD groupId = 0;
        if (ZelGetTokenIdentity(token, &userId, &groupId)) identity = {userId, groupId};
        CloseHandle(token);
    }
    return identity;
}

}  // namespace encryption::warden
