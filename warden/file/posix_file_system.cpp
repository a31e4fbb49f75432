#include "warden/file/posix_file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "warden/file/errno_result.h"
#include "warden/file/posix_file.h"

namespace encryption::warden {

namespace {

zel::result_t OpenWith(const std::string& path, int flags, std::unique_ptr<File>* file) {
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (descriptor < 0) return ResultFromErrno(errno, path);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return zel::eAccessDenied;
    }
    file->reset(new (std::nothrow) PosixFile(descriptor));
    if (!*file) {
        ::close(descriptor);
        return zel::eOutOfMemory;
    }
    return zel::sOk;
}

}  // namespace

zel::result_t PosixFileSystem::Open(const std::string& path, std::unique_ptr<File>* file) {
    return OpenWith(path, O_RDWR, file);
}

zel::result_t PosixFileSystem::CreateNew(const std::string& path, std::unique_ptr<File>* file) {
    return OpenWith(path, O_RDWR | O_CREAT | O_EXCL, file);
}

zel::result_t PosixFileSystem::Rename(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return zel::sOk;
    return ResultFromErrno(errno, errno == ENOENT ? to : std::string());
}

zel::result_t PosixFileSystem::Remove(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? zel::sOk : ResultFromErrno(errno, path);
}

zel::result_t PosixFileSystem::Canonical(const std::string& path, std::string* canonical) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return ResultFromErrno(errno, path);
    *canonical = resolved;
    return zel::sOk;
}

}  // namespace encryption::warden
