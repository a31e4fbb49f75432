/*
 * Saves the thread's impersonation token, reverts to the process's identity, and impersonates
 * again with the saved token on destruction.
 */
#include "warden/fuse/process_identity_scope.h"

#include "win32/security_token.h"
#include "win32/thread.h"

namespace encryption::warden {
namespace {

HANDLE ThreadToken() {
    HANDLE token = nullptr;
    // TRUE has the access check made as the process, not as the impersonated user.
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

}  // namespace encryption::warden
