// SetNamedSecurityInfoW for volume roots.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "win32/drive_map.h"
#include "win32/security.h"
#include "zel_platform_files/posix_path.h"

namespace {

// The directory an object name stands for: "X:" is the root directory of X.
std::optional<std::string> ObjectPath(LPCWSTR objectName) {
    const std::u16string_view name(objectName);
    // "X:" is handled apart because PosixPathOf would read it as drive-relative: with "C:\work"
    // current, "C:" would name that directory instead of the drive's root.
    if (name.size() == 2 && name[1] == u':') {
        std::string root(PATH_MAX, '\0');
        const DWORD length = ZelQueryDriveRoot(name[0], root.data(), static_cast<DWORD>(root.size()));
        if (length == 0) return std::nullopt;
        root.resize(length);
        return root;
    }
    return zel::platform::files::PosixPathOf(objectName);
}

}  // namespace

ZEL_PLATFORM_API DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType,
                                             SECURITY_INFORMATION securityInfo, PSID, PSID, PACL dacl, PACL) {
    // The one request supported is a null DACL on a file object, which in Windows grants everyone
    // full access and is expressed here as mode 0777.
    if (!objectName || objectType != SE_FILE_OBJECT || securityInfo != DACL_SECURITY_INFORMATION || dacl) {
        return ERROR_INVALID_PARAMETER;
    }
    // This call reports its error as the return value, while the path helpers use the last error,
    // so the caller's last error is saved and put back.
    const DWORD previousError = GetLastError();
    const auto path = ObjectPath(objectName);
    const DWORD error = path ? ERROR_SUCCESS : GetLastError();
    SetLastError(previousError);
    if (!path) return error;
    char resolved[PATH_MAX];
    // Resolving links and ".." first lets the comparison below recognize the root under any
    // spelling.
    if (!realpath(path->c_str(), resolved)) return ZelWin32ErrorFromErrno(errno);
    // Opening the system's own root to every user would open the whole machine.
    if (std::string(resolved) == "/") return ERROR_ACCESS_DENIED;
    struct stat status {};
    if (stat(resolved, &status) != 0) return ZelWin32ErrorFromErrno(errno);
    // The set-id and sticky bits are kept: 01755 becomes 01777.
    if (chmod(resolved, (status.st_mode & 07000) | 0777) != 0) return ZelWin32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}
