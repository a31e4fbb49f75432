// GetTempPathW, GetCurrentDirectoryW, SetCurrentDirectoryW, GetFullPathNameW.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "win32/drive_map.h"
#include "win32/path.h"
#include "zel_platform/buffer_output.h"
#include "zel_platform_files/posix_path.h"

namespace {

using zel::platform::files::Fail;

bool IsDirectory(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The buffer convention of these calls leaves the last error alone when the
// buffer is too small.
DWORD Answer(std::u16string_view text, LPWSTR buffer, DWORD size) {
    const DWORD error = GetLastError();
    const DWORD result = zel::platform::CopyToBuffer<char16_t>(text, buffer, size);
    SetLastError(error);
    return result;
}

}  // namespace

ZEL_PLATFORM_API DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    const char* variable = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path to an existing directory; a relative value
    // would change meaning with the current directory.
    const std::string directory = variable && variable[0] == '/' && IsDirectory(variable) ? variable : "/tmp";
    auto windows = zel::platform::PosixPathToWindows(directory);
    if (!windows) return 0;
    // Callers append a file name directly, so the result must end in a backslash, and a root that
    // already has one must not get a second.
    if (windows->back() != u'\\') *windows += u'\\';
    return Answer(*windows, buffer, size);
}

ZEL_PLATFORM_API DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    std::string current(256, '\0');
    // The buffer doubles for as long as getcwd reports ERANGE; any other error ends the call.
    // Fail's FALSE serves as the zero length that signals failure.
    while (!getcwd(current.data(), current.size())) {
        if (errno != ERANGE) return Fail(ZelWin32ErrorFromErrno(errno));
        current.resize(current.size() * 2);
    }
    current.resize(std::char_traits<char>::length(current.c_str()));
    const auto windows = zel::platform::PosixPathToWindows(current);
    if (!windows) return 0;
    return Answer(*windows, buffer, size);
}

ZEL_PLATFORM_API BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
    const auto posix = zel::platform::files::PosixPathOf(pathName);
    if (!posix) return FALSE;
    // This changes the directory of the whole process, which GetCurrentDirectoryW reads back
    // through getcwd and FullWindowsPath uses to complete relative paths.
    if (chdir(posix->c_str()) != 0) return zel::platform::files::FailForPath(errno, *posix);
    return TRUE;
}

ZEL_PLATFORM_API DWORD GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    if (filePart) *filePart = nullptr;
    if (!fileName || !*fileName) return Fail(ERROR_INVALID_PARAMETER);
    const auto full = zel::platform::files::FullWindowsPath(fileName);
    if (!full) return 0;
    const DWORD result = Answer(*full, buffer, size);
    // Only a result equal to the text's length means that the text was copied; otherwise the
    // buffer holds no path to point into. In "C:\dir\file.txt" the last separator is at 6, so the
    // file part starts at 7. A path ending in a separator has no file part and leaves the pointer
    // null.
    if (result == full->size() && filePart && full->back() != u'\\' && full->back() != u'/') {
        const auto separator = full->find_last_of(u"\\/");
        if (separator != std::u16string::npos) *filePart = buffer + separator + 1;
    }
    return result;
}
