#include "win32/security_token.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "win32/thread.h"
#include "zel_platform/handle_table.h"
#include "zel_platform/kernel_object.h"

namespace zel::platform {
namespace {

constexpr DWORD maximumGroups = 65536;

struct Identity {
    uid_t user = 0;
    gid_t group = 0;
    std::vector<gid_t> groups;
};

class TokenObject final : public KernelObject {
public:
    explicit TokenObject(Identity identity) : identity_(std::move(identity)) {}
    const Identity& GetIdentity() const noexcept { return identity_; }

private:
    const Identity identity_;
};

// The token the calling thread impersonates; none for a thread that does not.
thread_local std::shared_ptr<const TokenObject> threadImpersonation;

// The raw system calls act on the calling thread only; the C library's
// setgroups would change every thread of the process.
uid_t CurrentFileSystemUser() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t CurrentFileSystemGroup() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

bool ReadThreadGroups(std::vector<gid_t>& groups) {
    const int count = getgroups(0, nullptr);
    if (count < 0) return false;
    groups.resize(static_cast<std::size_t>(count));
    const int read = getgroups(count, groups.data());
    if (read < 0) return false;
    groups.resize(static_cast<std::size_t>(read));
    return true;
}

// The supplementary groups the process had when the layer was loaded: a
// thread's own groups may be those of an identity it impersonates, or that it
// inherited from the thread that created it.
const std::vector<gid_t>& ProcessGroups() {
    static const std::vector<gid_t> groups = [] {
        std::vector<gid_t> read;
        ReadThreadGroups(read);
        return read;
    }();
    return groups;
}

[[gnu::constructor]] void CaptureProcessGroups() { ProcessGroups(); }

Identity ProcessIdentity() { return Identity{geteuid(), getegid(), ProcessGroups()}; }

bool SetThreadGroups(const std::vector<gid_t>& groups) {
    std::vector<gid_t> current;
    if (ReadThreadGroups(current) && current == groups) return true;
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool SetFileSystemGroup(gid_t group) {
    syscall(SYS_setfsgid, group);
    if (CurrentFileSystemGroup() == group) return true;
    errno = EPERM;
    return false;
}

bool SetFileSystemUser(uid_t user) {
    syscall(SYS_setfsuid, user);
    if (CurrentFileSystemUser() == user) return true;
    errno = EPERM;
    return false;
}

// Groups and group first: once the fsuid leaves 0 the file-system
// capabilities are gone, while CAP_SETUID and CAP_SETGID stay.
bool ApplyIdentity(const Identity& identity) {
    return SetThreadGroups(identity.groups) && SetFileSystemGroup(identity.group) &&
           SetFileSystemUser(identity.user);
}

// The user first, so that going back to root regains its rights before the
// groups are restored.
bool RestoreIdentity(const Identity& identity) {
    return SetFileSystemUser(identity.user) && SetFileSystemGroup(identity.group) &&
           SetThreadGroups(identity.groups);
}

BOOL HandOut(std::shared_ptr<KernelObject> object, PHANDLE token) {
    HANDLE handle = RegisterHandle(std::move(object));
    if (!handle) return FALSE;
    *token = handle;
    return TRUE;
}

}  // namespace
}  // namespace zel::platform

using namespace zel::platform;

ZEL_PLATFORM_API BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return HandOut(std::make_shared<TokenObject>(ProcessIdentity()), token);
}

ZEL_PLATFORM_API BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread != GetCurrentThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!threadImpersonation) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    return HandOut(std::make_shared<TokenObject>(threadImpersonation->GetIdentity()), token);
}

ZEL_PLATFORM_API BOOL ImpersonateLoggedOnUser(HANDLE token) {
    std::shared_ptr<const TokenObject> object = LookUpHandleAs<TokenObject>(token);
    if (!object) return FALSE;
    const Identity previous = threadImpersonation ? threadImpersonation->GetIdentity() : ProcessIdentity();
    if (!ApplyIdentity(object->GetIdentity())) {
        const int error = errno;
        RestoreIdentity(previous);
        SetLastError(error == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ZelWin32ErrorFromErrno(error));
        return FALSE;
    }
    threadImpersonation = std::move(object);
    return TRUE;
}

ZEL_PLATFORM_API BOOL RevertToSelf() {
    if (!RestoreIdentity(ProcessIdentity())) {
        ZelSetLastErrorFromErrno();
        return FALSE;
    }
    threadImpersonation.reset();
    return TRUE;
}

ZEL_PLATFORM_API BOOL ZelCreateUserToken(DWORD userId, DWORD groupId, DWORD groupCount, const DWORD* groups,
                                         PHANDLE token) {
    if (!token || (groupCount && !groups) || groupCount > maximumGroups) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Identity identity{userId, groupId, std::vector<gid_t>(groups, groups + groupCount)};
    return HandOut(std::make_shared<TokenObject>(std::move(identity)), token);
}

ZEL_PLATFORM_API BOOL ZelGetTokenIdentity(HANDLE token, DWORD* userId, DWORD* groupId) {
    std::shared_ptr<const TokenObject> object = LookUpHandleAs<TokenObject>(token);
    if (!object) return FALSE;
    if (userId) *userId = object->GetIdentity().user;
    if (groupId) *groupId = object->GetIdentity().group;
    return TRUE;
}
