/*
 * Carries out path operations with direct system calls and turns their failures into result codes.
 * Opening and creating share one helper, which accepts only regular files and hands the descriptor
 * to a PosixFile. After a creation, rename or replacement the directory holding the entry is
 * synced too, because syncing a file alone does not guarantee that its name survives a crash.
 */
#include "warden/file/posix_file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include "warden/file/errno_result.h"
#include "warden/file/posix_file.h"

namespace encryption::warden {

namespace {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string ParentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a new or renamed directory entry durable.
zel::result_t SyncParentDirectory(const std::string& path) {
    const std::string parent = ParentOf(path);
    const zel::platform::UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.Valid()) return ResultFromErrno(errno, parent);
    return ::fsync(directory.Get()) == 0 ? zel::sOk : ResultFromErrno(errno);
}

// Makes a rename durable: the new entry's directory, then the old one's
// when that is another.
zel::result_t SyncRename(const std::string& from, const std::string& to) {
    const zel::result_t status = SyncParentDirectory(to);
    // The parents are compared as text, so two spellings of one directory only cost a second sync.
    if (zel::Failed(status) || ParentOf(from) == ParentOf(to)) return status;
    return SyncParentDirectory(from);
}

zel::result_t OpenWith(const std::string& path, int flags, std::unique_ptr<File>* file) {
    zel::platform::UniqueFd descriptor(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!descriptor.Valid()) return ResultFromErrno(errno, path);
    struct stat status {};
    // Checked on the open descriptor, not the path, so the answer holds for the very object that
    // was opened.
    if (::fstat(descriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return zel::eAccessDenied;
    file->reset(new (std::nothrow) PosixFile(std::move(descriptor)));
    return *file ? zel::sOk : zel::eOutOfMemory;
}

}  // namespace

zel::result_t PosixFileSystem::Open(const std::string& path, std::unique_ptr<File>* file) {
    return OpenWith(path, O_RDWR, file);
}

zel::result_t PosixFileSystem::CreateNew(const std::string& path, std::unique_ptr<File>* file) {
    const zel::result_t status = OpenWith(path, O_RDWR | O_CREAT | O_EXCL, file);
    if (zel::Failed(status)) return status;
    return SyncParentDirectory(path);
}

zel::result_t PosixFileSystem::Rename(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return ResultFromErrno(errno, errno == ENOENT ? to : std::string());
    // An error from here comes after the rename has already taken effect.
    return SyncRename(from, to);
}

zel::result_t PosixFileSystem::Replace(const std::string& from, const std::string& to) {
    // Replacing needs an existing target. lstat looks at a symbolic link itself, as rename does:
    // the link is replaced, not the file it points to.
    struct stat target {};
    if (::lstat(to.c_str(), &target) != 0) return ResultFromErrno(errno, to);
    if (!S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode)) return zel::eFileNotFound;
    // A shared lock for the length of the rename: no holder starts meanwhile.
    // A file the caller may not read is not checked.
    zel::platform::UniqueFd descriptor(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Owns the descriptor until the function returns, so a lock once taken also covers the
    // directory sync. Only eSharingViolation stops the replacement; any other lock failure, such
    // as from a descriptor that did not open, lets it go on.
    PosixFile replaced(std::move(descriptor));
    if (const zel::result_t status = replaced.LockShared(); status == zel::eSharingViolation) return status;
    if (::rename(from.c_str(), to.c_str()) != 0) return ResultFromErrno(errno, from);
    return SyncRename(from, to);
}

zel::result_t PosixFileSystem::Remove(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? zel::sOk : ResultFromErrno(errno, path);
}

zel::result_t PosixFileSystem::GetIdentity(const std::string& path, FileIdentity* identity) {
    struct stat status {};
    // Follows symbolic links, so a link and its target yield the same device and inode pair.
    if (::stat(path.c_str(), &status) != 0) return ResultFromErrno(errno, path);
    *identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return zel::sOk;
}

zel::result_t PosixFileSystem::Canonical(const std::string& path, std::string* canonical) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return ResultFromErrno(errno, path);
    *canonical = resolved;
    return zel::sOk;
}

}  // namespace encryption::warden
