/*
 * Translates paths between drive-letter and POSIX form and resolves symbolic links on the POSIX
 * side. Callers chain the steps: PosixPathOf, then ResolvedPosixPath, then WindowsPathOf if the
 * answer must go back to a drive letter. Win32 errors and errno values both end in FromWin32Error,
 * so callers see one set of result codes.
 */
#include "posix_resolution.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "win32/drive_map.h"
#include "win32/path.h"
#include "zel_platform/unique_fd.h"

namespace zel::host {
namespace {

result_t FromWin32Error(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return eFileNotFound;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY: return ePathNotFound;
        case ERROR_ACCESS_DENIED: return eAccessDenied;
        case ERROR_INVALID_NAME: return eInvalidPathName;
        case ERROR_INVALID_PARAMETER: return eInvalidArgument;
        case ERROR_NOT_READY: return eNotReady;
        case ERROR_NOT_ENOUGH_MEMORY: return eOutOfMemory;
        // A failed call may leave no error code behind; it must still come out as a failure, not
        // as MakeWin32Result of success.
        default: return error == ERROR_SUCCESS ? ePlatformUnspecified : MakeWin32Result(error);
    }
}

// The path of what `path` names now, links followed. The kernel names the
// directory or file that opening the path reached, so a name on the way that
// another user swaps for a link between two steps of a walk cannot send the
// answer elsewhere; realpath, which reads each link and walks its text again,
// stands in where /proc cannot tell.
bool RealPath(const std::string& path, std::string& real) {
    char buffer[PATH_MAX];
    ssize_t length = -1;
    {
        // O_PATH only locates the file, so no read permission on it is needed. The inner block
        // closes the descriptor before the fallback runs.
        const zel::platform::UniqueFd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!opened.Valid()) return false;
        const std::string self = "/proc/self/fd/" + std::to_string(opened.Get());
        length = ::readlink(self.c_str(), buffer, sizeof buffer);
    }
    // A length that fills the buffer may be a cut-off path, and text without a leading slash is no
    // path; both go to realpath.
    if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer && buffer[0] == '/') {
        real.assign(buffer, static_cast<std::size_t>(length));
        return true;
    }
    if (!realpath(path.c_str(), buffer)) return false;
    real = buffer;
    return true;
}

}  // namespace

result_t PosixPathOf(std::u16string_view windowsPath, std::string& posixPath) {
    if (windowsPath.empty()) return ePathNotFound;
    // The Win32 calls stop at the first null, so an embedded one would silently shorten the path.
    if (windowsPath.find(u'\0') != windowsPath.npos) return eInvalidPathName;
    const string16_t terminated(windowsPath);
    // With no buffer the call returns the size including the terminator, and with one the length
    // without it: C:\a gives 5, then 4. A second result that no longer fits is a failure.
    string16_t full(GetFullPathNameW(terminated.c_str(), 0, nullptr, nullptr), u'\0');
    if (full.empty()) return FromWin32Error(GetLastError());
    const DWORD length = GetFullPathNameW(terminated.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return FromWin32Error(GetLastError());
    full.resize(length);
    const auto posix = zel::platform::WindowsPathToPosix(full);
    if (!posix) return FromWin32Error(GetLastError());
    posixPath = *posix;
    return sOk;
}

result_t ResolvedPosixPath(const std::string& posixPath, bool mustExist, std::string& resolved) {
    std::string existing = posixPath;
    std::string rest;
    // Moves one trailing component at a time into rest until the prefix resolves. If only /a
    // exists, /a/b/c leaves rest as /c, then /b/c, which is appended to the real path of /a.
    while (!RealPath(existing, resolved)) {
        if (mustExist || (errno != ENOENT && errno != ENOTDIR)) return FromWin32Error(ZelWin32ErrorFromErrno(errno));
        const auto slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/") return ePathNotFound;
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    // rest starts with a slash, so keeping the root's own slash would give //x instead of /x.
    if (resolved == "/" && !rest.empty()) resolved.clear();
    resolved += rest;
    return sOk;
}

result_t WindowsPathOf(const std::string& posixPath, string16_t& windowsPath) {
    const auto windows = zel::platform::PosixPathToWindows(posixPath);
    if (!windows) return FromWin32Error(GetLastError());
    windowsPath = *windows;
    return sOk;
}

}  // namespace zel::host
