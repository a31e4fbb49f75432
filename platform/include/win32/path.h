// The temporary, current and full paths of the process, in drive-letter form.
//
// Buffer convention: the length without the terminating zero when the text
// fits in `size` code units; otherwise the size needed including it (buffer
// untouched); 0 with the last error on failure.
#pragma once

#include "win32/base.h"

// $TMPDIR when it names an absolute directory, else /tmp, in drive-letter form
// with a trailing '\'.
ZEL_PLATFORM_API DWORD GetTempPathW(DWORD size, LPWSTR buffer);
// getcwd(3) in drive-letter form (no trailing '\' except at a root).
ZEL_PLATFORM_API DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
// chdir(2) to a path of the drive map.
ZEL_PLATFORM_API BOOL SetCurrentDirectoryW(LPCWSTR pathName);
// The absolute form of a path, lexically: a relative path is taken from the
// current directory, "\x" from the current drive's root, "X:x" from the
// current directory when it is on X: and from X:\ otherwise; "." and ".."
// components are resolved by name, '/' becomes '\'. Paths that begin with two
// separators (device and network paths) are returned unchanged. `filePart`, when not null, points at the last
// component in the buffer (null when the path ends in a separator).
// ERROR_INVALID_PARAMETER (null or empty name), ERROR_FILENAME_EXCED_RANGE.
ZEL_PLATFORM_API DWORD GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart);
