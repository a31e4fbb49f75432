// Directories and directory searches. Paths as in win32/file.h; names are
// passed through unchanged (case-sensitive below).
#pragma once

#include "win32/base.h"
#include "win32/file.h"
#include "win32/handle.h"
#include "win32/time.h"

// mkdir(2) with mode 0777 less the umask; the security attributes are
// ignored. ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND (missing parent).
ZEL_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
// Removes an empty directory (rmdir) or a symbolic link to a directory
// (unlink). ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY (a file or a link to one).
ZEL_PLATFORM_API BOOL RemoveDirectoryW(LPCWSTR pathName);

inline constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

enum FINDEX_INFO_LEVELS : int { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS : int { FindExSearchNameMatch = 0 };

// A search of the entries of one directory whose names match the last
// component of `fileName` ('*' any run, '?' one code unit, compared
// case-sensitively); without wildcards the entry itself, also a symbolic link
// (not followed). A listing includes "." and "..". Records carry attributes as
// GetFileAttributesW gives them, times, size and, for a link, the tag
// IO_REPARSE_TAG_SYMLINK; the short name is empty. Entries whose names are not
// valid UTF-8 are skipped. The handle is closed with FindClose.
// INVALID_HANDLE_VALUE on failure: ERROR_FILE_NOT_FOUND (nothing matches),
// ERROR_INVALID_PARAMETER (unsupported level, operation or flags) and the path
// errors.
ZEL_PLATFORM_API HANDLE FindFirstFileExW(LPCWSTR fileName, FINDEX_INFO_LEVELS infoLevel, LPVOID findFileData,
                                         FINDEX_SEARCH_OPS searchOp, LPVOID searchFilter, DWORD additionalFlags);
// The next matching entry; ERROR_NO_MORE_FILES at the end.
ZEL_PLATFORM_API BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData);
ZEL_PLATFORM_API BOOL FindClose(HANDLE findFile);
