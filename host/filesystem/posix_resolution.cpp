#include "posix_resolution.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "win32/drive_map.h"
#include "win32/path.h"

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
        default: return error == ERROR_SUCCESS ? ePlatformUnspecified : MakeWin32Result(error);
    }
}

}  // namespace

result_t PosixPathOf(std::u16string_view windowsPath, std::string& posixPath) {
    if (windowsPath.empty()) return ePathNotFound;
    if (windowsPath.find(u'\0') != windowsPath.npos) return eInvalidPathName;
    const string16_t terminated(windowsPath);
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
    char buffer[PATH_MAX];
    while (!realpath(existing.c_str(), buffer)) {
        if (mustExist || (errno != ENOENT && errno != ENOTDIR)) return FromWin32Error(ZelWin32ErrorFromErrno(errno));
        const auto slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/") return ePathNotFound;
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    resolved = buffer;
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
