#include "zel_platform_files/sharing_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zel_platform_files/posix_path.h"

namespace zel::platform::files {

SharingLock::~SharingLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool SharingLock::Take(const std::string& path) {
    // Opening a device or a FIFO may have effects of its own.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return true;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return true;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return true;
    }
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    int locked;
    do {
        locked = ::fcntl(descriptor, F_OFD_SETLK, &whole);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && (errno == EAGAIN || errno == EACCES)) {
        ::close(descriptor);
        Fail(ERROR_SHARING_VIOLATION);
        return false;
    }
    descriptor_ = descriptor;
    return true;
}

}  // namespace zel::platform::files
