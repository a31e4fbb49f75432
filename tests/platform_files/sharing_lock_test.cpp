// The shared lock that a delete or a rename holds on the file it changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temporary_directory.h"
#include "zel_platform_files/sharing_lock.h"

namespace {

using zel::platform::files::SharingLock;

bool ExclusiveLockIsFree(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool free = descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &whole) == 0;
    if (descriptor >= 0) ::close(descriptor);
    return free;
}

// A child that another thread spawns holds copies of every descriptor until
// it executes; one forked while the lock is held stands for it.
TEST(SharingLockTest, TheLockEndsWithItsObjectWhileAChildHoldsItsDescriptor) {
    files_test::TemporaryDirectory directory;
    directory.WriteFile("held");
    const std::string path = directory.Posix("held").string();
    pid_t child = -1;
    {
        SharingLock lock;
        ASSERT_TRUE(lock.Take(path));
        EXPECT_FALSE(ExclusiveLockIsFree(path)) << "a holder cannot start while the lock is held";
        child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ExclusiveLockIsFree(path));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
