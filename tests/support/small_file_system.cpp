/*
 * Mounts a tmpfs of limited size, fills it on request and measures what is free. Mount either
 * returns an object that owns both the mount and its directory, or cleans up and gives the reason;
 * the destructor undoes both. Fill and Unfill work on one hidden file.
 */
#include "small_file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <vector>

namespace zel_test {

std::unique_ptr<SmallFileSystem> SmallFileSystem::Mount(std::uint64_t bytes, std::string* why) {
    if (::geteuid() != 0) {
        *why = "mounting a tmpfs needs root";
        return nullptr;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "small-fs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on the string holds the real path.
    if (!::mkdtemp(pattern.data())) {
        *why = std::string("no temporary directory: ") + std::strerror(errno);
        return nullptr;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // No object exists yet whose destructor could clean up, so a failed mount removes the
    // directory itself.
    if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        *why = std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
        ::rmdir(pattern.c_str());
        return nullptr;
    }
    return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(pattern));
}

SmallFileSystem::~SmallFileSystem() {
    // A file still open on it (a program a failed test left) must not keep it.
    if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
}

void SmallFileSystem::Fill(std::uint64_t leave) {
    const int descriptor = ::open(File(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    const std::vector<char> block(64 * 1024, 'f');
    // Writes shrink only when one fails: 65536 bytes, then 32768, and so on down to 1 and then 0,
    // which ends the loop even if the free space never reaches the goal.
    for (std::size_t size = block.size(); size > 0 && FreeBytes() > leave;) {
        // Keeps the next write from going below the space to leave: with 10000 bytes free and 4000
        // to leave, at most 6000 are written.
        if (leave > 0) size = std::min<std::uint64_t>(size, FreeBytes() - leave);
        const ssize_t written = ::write(descriptor, block.data(), size);
        if (written < 0 && errno == EINTR) continue;
        // Smaller pieces take the last partial pages.
        if (written <= 0) size /= 2;
    }
    ::close(descriptor);
}

void SmallFileSystem::Unfill() { ::unlink(File(".filler").c_str()); }

std::uint64_t SmallFileSystem::FreeBytes() const {
    struct statvfs status {};
    // An answer of 0 on failure also makes Fill stop at once.
    if (::statvfs(path_.c_str(), &status) != 0) return 0;
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

}  // namespace zel_test
