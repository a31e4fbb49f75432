/*
 * Checks that each thread has its own last error and that errno values turn into the matching
 * Windows codes. The mapping is tested as a plain function first, then through the call that reads
 * errno, stores the result as the last error and returns it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "win32/base.h"

namespace {

TEST(LastErrorTest, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    std::thread other([] {
        // A new thread starts with ERROR_SUCCESS and does not inherit its creator's value.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(ERROR_DISK_FULL);
    });
    other.join();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastErrorTest, ErrnoMapsToTheWindowsError) {
    struct Case {
        int errnoValue;
        DWORD expected;
    };
    const Case cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {EBUSY, ERROR_SHARING_VIOLATION},
        {ENOSPC, ERROR_DISK_FULL},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOTDIR, ERROR_DIRECTORY},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {EBADF, ERROR_INVALID_HANDLE},
        {EROFS, ERROR_WRITE_PROTECT},
        {EXDEV, ERROR_NOT_SAME_DEVICE},
        {EIO, ERROR_IO_DEVICE},
        {ECANCELED, ERROR_OPERATION_ABORTED},
        {EHOSTDOWN, ERROR_GEN_FAILURE},  // no row of its own
    };
    // EACCES and EPERM share one code, and an errno without a row falls back to ERROR_GEN_FAILURE.
    for (const Case& row : cases) {
        EXPECT_EQ(ZelWin32ErrorFromErrno(row.errnoValue), row.expected) << "errno " << row.errnoValue;
    }
}

TEST(LastErrorTest, SetFromErrnoSetsAndReturnsTheMappedError) {
    // Set directly before the call, since library calls in between may change errno.
    errno = ENOENT;
    EXPECT_EQ(ZelSetLastErrorFromErrno(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
