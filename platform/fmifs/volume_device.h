// The device bound to a drive letter, opened for formatting.
//
// Opening checks everything a format needs before anything is written: the
// letter is bound, its device is a regular file (an image or a FUSE-exposed
// volume) or a block device, it is not in use, and it can be opened for
// writing. While the object lives it holds an exclusive advisory lock on the
// device, so that a second format of the same device finds it in use. The
// lock ends with the object, also while a child process that another thread
// spawns still holds a copy of the descriptor (until its exec closes it).
#pragma once

#include <cstdint>
#include <string>

#include "mount_table.h"
#include "win32/base.h"
#include "zel_platform/unique_fd.h"

namespace zel::platform::fmifs {

class VolumeDevice final {
public:
    VolumeDevice() = default;
    VolumeDevice(const VolumeDevice&) = delete;
    VolumeDevice& operator=(const VolumeDevice&) = delete;
    ~VolumeDevice();

    // ERROR_SUCCESS, ERROR_INVALID_DRIVE (letter not bound), ERROR_NOT_SUPPORTED
    // (neither a regular file nor a block device), ERROR_SHARING_VIOLATION (in
    // use), or the mapped errno of examining or opening the device.
    DWORD Open(WCHAR letter, const MountTable& mounts);

    const std::string& Path() const { return devicePath_; }
    bool IsRegularFile() const { return isRegularFile_; }
    // The open device, writable, for as long as the object lives.
    int Descriptor() const { return device_.Get(); }
    // The device's size in bytes: ERROR_SUCCESS or the mapped errno.
    DWORD Size(std::uint64_t* size) const;

private:
    DWORD ReadBinding(WCHAR letter);
    DWORD CheckKind(const std::string& canonicalDevice);
    bool IsInUse(const MountTable& mounts, const std::string& canonicalDevice) const;
    DWORD OpenForWriting();

    std::string devicePath_;
    std::string rootDirectory_;
    bool isRegularFile_ = false;
    bool locked_ = false;
    UniqueFd device_;
};

}  // namespace zel::platform::fmifs
