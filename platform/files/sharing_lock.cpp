#include "zel_platform_files/sharing_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zel_platform_files/posix_path.h"

namespace zel::platform::files {

bool SharingLock::Take(const std::string& path) {
    // Opening a device or a FIFO may have effects of its own.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return true;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid()) return true;
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    int locked;
    do {
        locked = ::fcntl(file.Get(), F_OFD_SETLK, &whole);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && (errno == EAGAIN || errno == EACCES)) {
        Fail(ERROR_SHARING_VIOLATION);
        return false;
    }
    file_ = std::move(file);
    return true;
}

}  // namespace zel::platform::files
