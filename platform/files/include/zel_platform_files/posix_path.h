// How the file layer turns Windows path arguments into POSIX paths and
// failures of POSIX calls on them into Win32 errors.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "win32/base.h"

namespace zel::platform::files {

inline constexpr std::size_t maximumPathLength = 32767;

// The absolute drive-letter form of a path (GetFullPathNameW's rule), or
// nullopt with the last error set.
std::optional<std::u16string> FullWindowsPath(std::u16string_view path);

// The POSIX path that a path argument names, or nullopt with the last error set.
std::optional<std::string> PosixPathOf(LPCWSTR path);

// Sets the last error for a call on `posixPath` that failed with `error`: a
// missing entry whose parent is missing or not a directory is
// ERROR_PATH_NOT_FOUND, as on Windows. Returns FALSE.
BOOL FailForPath(int error, const std::string& posixPath);
// Sets the last error to `error`; returns FALSE.
BOOL Fail(DWORD error);

// The attribute word of an entry from its own (not followed) status; for a
// link, `targetStatus` is its target's, when it has one.
DWORD AttributesOf(const struct stat& status, const struct stat* targetStatus);

// 100-nanosecond intervals since 1601 of a POSIX time.
ULONGLONG FileTimeOf(const struct timespec& time);

}  // namespace zel::platform::files
