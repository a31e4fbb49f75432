/*
 * Turns a drive letter into an open, locked device in fixed steps, stopping at the first error.
 * ReadBinding fills the two paths, CheckKind sets isRegularFile_, which OpenForWriting and Size
 * rely on, and IsInUse compares the paths with the mount snapshot. The lock comes last, and the
 * destructor drops it before the descriptor member closes.
 */
#include "volume_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "win32/drive_map.h"

namespace zel::platform::fmifs {
namespace {

// The drive map's text for a letter through one of its query functions.
template <class Query>
std::optional<std::string> QueryDrive(Query query, WCHAR letter) {
    std::string text(256, '\0');
    for (;;) {
        const DWORD length = query(letter, text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) return std::nullopt;
        // A length below the buffer size is the text's length; otherwise it becomes the new buffer
        // size and the query repeats. For example, 300 against 256 grows the buffer to 300.
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        text.resize(length);
    }
}

std::string Canonical(const std::string& path) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    // A path that cannot be resolved is used as given, so the comparison with the mount table
    // still takes place.
    return error ? path : canonical.string();
}

}  // namespace

// A lock belongs to the open file description, which a spawned child shares
// until it execs; the lock is dropped explicitly, so that it ends here.
VolumeDevice::~VolumeDevice() {
    if (locked_) ::flock(device_.Get(), LOCK_UN);
}

DWORD VolumeDevice::Open(WCHAR letter, const MountTable& mounts) {
    if (const DWORD error = ReadBinding(letter)) return error;
    const std::string canonicalDevice = Canonical(devicePath_);
    if (const DWORD error = CheckKind(canonicalDevice)) return error;
    if (IsInUse(mounts, canonicalDevice)) return ERROR_SHARING_VIOLATION;
    return OpenForWriting();
}

DWORD VolumeDevice::ReadBinding(WCHAR letter) {
    auto device = QueryDrive(ZelQueryDriveDevice, letter);
    if (!device) return GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_INVALID_DRIVE : GetLastError();
    devicePath_ = std::move(*device);
    // A letter without a root directory has nothing mounted.
    rootDirectory_ = QueryDrive(ZelQueryDriveRoot, letter).value_or(std::string());
    return ERROR_SUCCESS;
}

DWORD VolumeDevice::CheckKind(const std::string& canonicalDevice) {
    struct stat status {};
    if (::stat(canonicalDevice.c_str(), &status) != 0) return ZelWin32ErrorFromErrno(errno);
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return ERROR_NOT_SUPPORTED;
    isRegularFile_ = S_ISREG(status.st_mode);
    return ERROR_SUCCESS;
}

// Either sign is enough: a mount on the letter's root, or the device mounted anywhere. The device
// is looked up both resolved and as bound, since the table may hold either spelling.
bool VolumeDevice::IsInUse(const MountTable& mounts, const std::string& canonicalDevice) const {
    if (!rootDirectory_.empty() && mounts.IsMountPoint(Canonical(rootDirectory_))) return true;
    return mounts.IsMountSource(canonicalDevice) || mounts.IsMountSource(devicePath_);
}

DWORD VolumeDevice::OpenForWriting() {
    // O_EXCL on a block device fails while the kernel or another program holds it.
    const int exclusive = isRegularFile_ ? 0 : O_EXCL;
    device_.Reset(::open(devicePath_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | exclusive));
    if (!device_.Valid()) return errno == EBUSY ? ERROR_SHARING_VIOLATION : ZelWin32ErrorFromErrno(errno);
    struct stat status {};
    // The path may have been replaced since CheckKind, so the kind is confirmed on the descriptor
    // itself; a change would also mean that O_EXCL was chosen for the wrong kind.
    if (::fstat(device_.Get(), &status) != 0) return ZelWin32ErrorFromErrno(errno);
    if (S_ISREG(status.st_mode) != isRegularFile_ || (!isRegularFile_ && !S_ISBLK(status.st_mode))) {
        return ERROR_NOT_SUPPORTED;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // holder to finish.
    if (::flock(device_.Get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ZelWin32ErrorFromErrno(errno);
    }
    // Set only once the lock is held, so the destructor unlocks nothing after an earlier failure.
    locked_ = true;
    return ERROR_SUCCESS;
}

DWORD VolumeDevice::Size(std::uint64_t* size) const {
    // stat reports no usable st_size for a block device, so the kernel is asked for its byte
    // count; a regular file's length comes from fstat.
    if (!isRegularFile_)
        return ::ioctl(device_.Get(), BLKGETSIZE64, size) == 0 ? ERROR_SUCCESS : ZelWin32ErrorFromErrno(errno);
    struct stat status {};
    if (::fstat(device_.Get(), &status) != 0) return ZelWin32ErrorFromErrno(errno);
    *size = static_cast<std::uint64_t>(status.st_size);
    return ERROR_SUCCESS;
}

}  // namespace zel::platform::fmifs
