// Runs a stretch of code with the process's own identity. The warden's
// callers may impersonate a user (their thread's file-system identity is the
// user's), but mounting, spawning the mount helpers and working in the
// warden's private directories need the service's identity. The thread's
// impersonation is restored when the scope ends.
#pragma once

#include "win32/handle.h"

namespace encryption::warden {

class ProcessIdentityScope final {
public:
    ProcessIdentityScope();
    ~ProcessIdentityScope();
    ProcessIdentityScope(const ProcessIdentityScope&) = delete;
    ProcessIdentityScope& operator=(const ProcessIdentityScope&) = delete;

private:
    HANDLE impersonation_ = nullptr;
};

}  // namespace encryption::warden
