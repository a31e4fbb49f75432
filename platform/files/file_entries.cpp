// Attributes, deletes, moves and directories by path.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win32/directory.h"
#include "win32/file.h"
#include "zel_platform_files/posix_path.h"
#include "zel_platform_files/sharing_lock.h"

namespace {

using zel::platform::files::Fail;
using zel::platform::files::FailForPath;
using zel::platform::files::PosixPathOf;
using zel::platform::files::SharingLock;

constexpr mode_t writeBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Follows links, so a link to a directory counts as one; a dangling link or any other stat failure
// gives false.
bool TargetIsDirectory(const std::string& path) {
    struct stat target {};
    return stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

}  // namespace

ZEL_PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName) {
    const auto posix = PosixPathOf(fileName);
    if (!posix) return INVALID_FILE_ATTRIBUTES;
    struct stat status {};
    if (lstat(posix->c_str(), &status) != 0) return FailForPath(errno, *posix), INVALID_FILE_ATTRIBUTES;
    struct stat target {};
    // A dangling link still has attributes: it is then described from its own status alone.
    const bool hasTarget = S_ISLNK(status.st_mode) && stat(posix->c_str(), &target) == 0;
    return zel::platform::files::AttributesOf(status, hasTarget ? &target : nullptr);
}

ZEL_PLATFORM_API BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    const auto posix = PosixPathOf(fileName);
    if (!posix) return FALSE;
    struct stat status {};
    if (stat(posix->c_str(), &status) != 0) return FailForPath(errno, *posix);
    const mode_t permissions = status.st_mode & 07777;
    // Setting read-only clears all three write bits, but clearing it gives back just the owner's:
    // 0664 becomes 0444 and then 0644.
    const mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (permissions & ~writeBits) : (permissions | S_IWUSR);
    if (wanted != permissions && chmod(posix->c_str(), wanted) != 0) return FailForPath(errno, *posix);
    return TRUE;
}

ZEL_PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName) {
    const auto posix = PosixPathOf(fileName);
    if (!posix) return FALSE;
    struct stat status {};
    if (lstat(posix->c_str(), &status) != 0) return FailForPath(errno, *posix);
    const bool isReadOnlyFile = S_ISREG(status.st_mode) && (status.st_mode & writeBits) == 0;
    // A link to a directory is refused here like a directory; RemoveDirectoryW is the call that
    // removes it.
    const bool isDirectory = S_ISDIR(status.st_mode) || (S_ISLNK(status.st_mode) && TargetIsDirectory(*posix));
    if (isReadOnlyFile || isDirectory) return Fail(ERROR_ACCESS_DENIED);
    // Stays in scope until the function returns, so it spans the unlink below.
    SharingLock sharing;
    if (!sharing.Take(*posix)) return FALSE;
    if (unlink(posix->c_str()) != 0) return FailForPath(errno, *posix);
    return TRUE;
}

ZEL_PLATFORM_API BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    const auto source = PosixPathOf(existingFileName);
    if (!source) return FALSE;
    const auto destination = PosixPathOf(newFileName);
    if (!destination) return FALSE;
    SharingLock sharing;
    if (!sharing.Take(*source)) return FALSE;
    // RENAME_NOREPLACE makes the kernel refuse an existing destination in the same step as the
    // rename, leaving no gap between a check and the move.
    if (renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, destination->c_str(), RENAME_NOREPLACE) == 0) return TRUE;
    // Saved at once, because the lstat below may overwrite errno.
    const int error = errno;
    struct stat status {};
    // ENOENT does not say which path is missing. If the source is still there, the destination's
    // parent must be the cause, so the error is reported for that path.
    if (error == ENOENT && lstat(source->c_str(), &status) == 0) return FailForPath(error, *destination);
    return FailForPath(error, *source);
}

ZEL_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    const auto posix = PosixPathOf(pathName);
    if (!posix) return FALSE;
    // The process umask takes its bits away from 0777.
    if (mkdir(posix->c_str(), 0777) != 0) return FailForPath(errno, *posix);
    return TRUE;
}

ZEL_PLATFORM_API BOOL RemoveDirectoryW(LPCWSTR pathName) {
    const auto posix = PosixPathOf(pathName);
    if (!posix) return FALSE;
    struct stat status {};
    if (lstat(posix->c_str(), &status) != 0) return FailForPath(errno, *posix);
    if (S_ISLNK(status.st_mode)) {
        if (!TargetIsDirectory(*posix)) return Fail(ERROR_DIRECTORY);
        // rmdir does not accept a link, so the link itself is unlinked; the target directory and
        // its contents stay.
        if (unlink(posix->c_str()) != 0) return FailForPath(errno, *posix);
        return TRUE;
    }
    if (!S_ISDIR(status.st_mode)) return Fail(ERROR_DIRECTORY);
    // rmdir fails on a directory that still has entries, so nothing is removed recursively.
    if (rmdir(posix->c_str()) != 0) return FailForPath(errno, *posix);
    return TRUE;
}
