/*
 * Takes a shared open-file-description lock on a regular file without waiting, and keeps the
 * descriptor so that the lock lasts as long as the object. Take reports a conflict only when the
 * lock is held against it; other obstacles let the caller go on. The destructor unlocks explicitly
 * before the descriptor member closes.
 */
#include "zel_platform_files/sharing_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zel_platform_files/posix_path.h"

namespace zel::platform::files {
namespace {

int SetWholeFileLock(int descriptor, short type) {
    // Start 0 and a length left at zero cover the file to its end, however far it grows. The
    // zeroed l_pid is required for F_OFD_SETLK.
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    int result;
    do {
        result = ::fcntl(descriptor, F_OFD_SETLK, &whole);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

SharingLock::~SharingLock() {
    if (file_.Valid()) SetWholeFileLock(file_.Get(), F_UNLCK);
}

bool SharingLock::Take(const std::string& path) {
    // Opening a device or a FIFO may have effects of its own.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return true;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid()) return true;
    struct stat status {};
    // The path may name another entry by the time it is opened, so the type is checked again on
    // the descriptor itself.
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
    if (SetWholeFileLock(file.Get(), F_RDLCK) != 0 && (errno == EAGAIN || errno == EACCES)) {
        Fail(ERROR_SHARING_VIOLATION);
        return false;
    }
    file_ = std::move(file);
    return true;
}

}  // namespace zel::platform::files
