// Files: attributes, handles with reads, writes, seeks, sizes and flushes,
// deletes and moves.
//
// Paths are Windows paths in drive-letter form ("Z:\home\ann\vault.cd", also
// with "/" or behind "\\?\"), relative paths against the current directory
// (win32/path.h), or "\\.\X:" for the device of a letter. The drive map turns
// them into POSIX paths. Names are passed through unchanged: unlike Windows,
// the file systems below are case-sensitive, so "A.cd" and "a.cd" are two
// files. Errors shared by every path argument: ERROR_INVALID_PARAMETER (null),
// ERROR_INVALID_NAME (unpaired surrogate, not a drive path), ERROR_PATH_NOT_FOUND
// (unbound letter, missing or non-directory parent), ERROR_FILE_NOT_FOUND (the
// entry itself is missing), ERROR_FILENAME_EXCED_RANGE (longer than 32767 code
// units or than the system allows), ERROR_NOT_READY (letter without a root),
// ERROR_BAD_NETPATH (network paths "\\server\share", "\\?\UNC\...": none here).
#pragma once

#include "win32/base.h"
#include "win32/handle.h"
#include "win32/time.h"

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;

inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;

inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;

// Attributes of an entry, without following a symbolic link: a link is
// FILE_ATTRIBUTE_REPARSE_POINT, with FILE_ATTRIBUTE_DIRECTORY when it points
// at a directory. FILE_ATTRIBUTE_READONLY when no write bit of the mode is
// set; FILE_ATTRIBUTE_ARCHIVE for other files; FILE_ATTRIBUTE_NORMAL when no
// other bit applies. INVALID_FILE_ATTRIBUTES with the last error on failure.
ZEL_PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName);
// Only FILE_ATTRIBUTE_READONLY has an effect: set, every write bit of the
// mode is cleared; clear, the owner's write bit is set (chmod; a link's
// target is changed). The other bits are accepted and ignored.
ZEL_PLATFORM_API BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// Deletes a file or a symbolic link to a file (unlink). As on Windows a
// read-only file and a directory (or a link to one) are refused with
// ERROR_ACCESS_DENIED; a file that a process holds with an exclusive
// open-file-description lock (a container being mounted or changed) with
// ERROR_SHARING_VIOLATION.
ZEL_PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName);
// Renames within one file system, never replacing (renameat2 with
// RENAME_NOREPLACE). ERROR_ALREADY_EXISTS when the destination exists,
// ERROR_NOT_SAME_DEVICE across file systems, ERROR_SHARING_VIOLATION for a held
// file (as DeleteFileW).
ZEL_PLATFORM_API BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x00000080;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// Opens or creates a file (open(2)); the handle is closed with CloseHandle.
// GENERIC_READ/GENERIC_WRITE choose the open mode; a handle without either
// (0, FILE_READ_ATTRIBUTES) only answers queries (O_PATH). The share mode is
// accepted and not enforced: POSIX has no mandatory sharing. A new file made
// with FILE_ATTRIBUTE_READONLY gets no write bits. FILE_FLAG_OPEN_REPARSE_POINT
// opens a symbolic link itself. Directories open only with
// FILE_FLAG_BACKUP_SEMANTICS. Security attributes and template are ignored.
// INVALID_HANDLE_VALUE on failure: ERROR_FILE_EXISTS (CREATE_NEW),
// ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER (disposition) and the path errors.
ZEL_PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                    LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                    DWORD flagsAndAttributes, HANDLE templateFile);

struct OVERLAPPED;
// One read(2)/write(2) at the current position; *done gets the bytes moved.
// Overlapped operation is not offered (ERROR_INVALID_PARAMETER when given).
// ERROR_INVALID_HANDLE for a handle that is not a file opened for it.
ZEL_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead,
                               OVERLAPPED* overlapped);
ZEL_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                                OVERLAPPED* overlapped);

struct LARGE_INTEGER {
    LONGLONG QuadPart;
};
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
// lseek(2). ERROR_NEGATIVE_SEEK before the start, ERROR_INVALID_PARAMETER for
// another method. `newPosition` may be null.
ZEL_PLATFORM_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                                       DWORD moveMethod);
ZEL_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// ftruncate(2) at the current position.
ZEL_PLATFORM_API BOOL SetEndOfFile(HANDLE file);
// fsync(2).
ZEL_PLATFORM_API BOOL FlushFileBuffers(HANDLE file);

enum FILE_INFO_BY_HANDLE_CLASS : int {
    FileBasicInfo = 0,
    FileStandardInfo = 1,
    FileEndOfFileInfo = 6,
    FileAttributeTagInfo = 9,
};
struct FILE_STANDARD_INFO {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    DWORD NumberOfLinks;
    BOOL DeletePending;
    BOOL Directory;
};
struct FILE_END_OF_FILE_INFO {
    LARGE_INTEGER EndOfFile;
};
struct FILE_ATTRIBUTE_TAG_INFO {
    DWORD FileAttributes;
    DWORD ReparseTag;
};
// FileEndOfFileInfo only (ftruncate); other classes and a short buffer give
// ERROR_INVALID_PARAMETER.
ZEL_PLATFORM_API BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                                 LPVOID information, DWORD bufferSize);
// FileStandardInfo and FileAttributeTagInfo (fstat; a handle opened on a link
// with FILE_FLAG_OPEN_REPARSE_POINT reports IO_REPARSE_TAG_SYMLINK); other
// classes give ERROR_INVALID_PARAMETER, a short buffer ERROR_BAD_LENGTH.
ZEL_PLATFORM_API BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                                   LPVOID information, DWORD bufferSize);
