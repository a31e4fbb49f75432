/*
 * Classifies a path by elimination: stat sorts out what is absent, a directory or no regular file,
 * then the first bytes are tried as a superblock of the current format and last as a header of the
 * older one. A regular file that neither decoder accepts is OtherFile. One that cannot be opened
 * or read is Unreadable.
 */
#include "disk_kind.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "format/legacy_disk_error.h"
#include "format/legacy_disk_header.h"
#include "warden/container/container_layout.h"
#include "warden/container/superblock.h"
#include "zel_platform/unique_fd.h"

namespace cryptodisk {
namespace {

// The decoder refuses by throwing, so a LegacyDiskError is an ordinary "no" here; other exceptions
// pass through.
bool IsOlderFormat(const unsigned char* bytes, std::size_t available, std::uint64_t fileSize) {
    try {
        encryption::legacy_disk::DecodeHeader(bytes, std::uint32_t(available), fileSize);
        return true;
    } catch (const encryption::legacy_disk::LegacyDiskError&) {
        return false;
    }
}

}  // namespace

DiskKind ProbeDisk(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // ENOTDIR means that a part of the path is no directory: for "a.txt/disk" the parent is a
        // file, which ends as MissingDirectory.
        if (errno != ENOENT && errno != ENOTDIR) return DiskKind::Unreadable;
        struct stat parent {};
        const std::string directory = std::filesystem::path(path).parent_path().string();
        return ::stat(directory.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) ? DiskKind::Missing
                                                                                  : DiskKind::MissingDirectory;
    }
    if (S_ISDIR(status.st_mode)) return DiskKind::Directory;
    if (!S_ISREG(status.st_mode)) return DiskKind::OtherFile;
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the stat.
    const zel::platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.Valid()) return DiskKind::Unreadable;
    std::array<unsigned char, encryption::warden::superblockSize> bytes{};
    const ssize_t read = ::pread(file.Get(), bytes.data(), bytes.size(), 0);
    if (read < 0) return DiskKind::Unreadable;
    encryption::warden::Superblock superblock;
    if (zel::Succeeded(encryption::warden::DecodeSuperblock(std::span(bytes.data(), std::size_t(read)), &superblock)))
        return DiskKind::CryptoDisk;
    if (IsOlderFormat(bytes.data(), std::size_t(read), std::uint64_t(status.st_size))) return DiskKind::OlderFormat;
    return DiskKind::OtherFile;
}

}  // namespace cryptodisk
