// The NTFS file system of a volume's block device, mounted with ntfs-3g on its
// mount point. ntfs-3g runs as a child of this process (in the foreground), so
// that an unmount can wait until it has written everything back to the
// device. The volume belongs to one user: every file and directory shows as
// the owner's, with no access for anybody else (root keeps access), and the
// mount is nosuid and nodev, so nothing on the volume raises privileges.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "warden/fuse/child_process.h"
#include "warden/fuse/mount_point.h"
#include "zel/result.h"

namespace encryption::warden {

// Whether a volume's first sector is an NTFS boot sector.
bool IsNtfsBootSector(const std::array<unsigned char, 512>& sector);

class NtfsMount final {
public:
    // Mounts `devicePath` (the warden's own) on `mountPoint` (left to the
    // caller when the mount fails), owned by `owner`; the helper's output goes
    // to `logPath`. eNotSupported without
    // ntfs-3g; eAccessDenied when the mount point is no longer empty;
    // eUnexpected, with the helper's last words in *why, when it fails.
    static zel::result_t Start(const std::string& devicePath, std::unique_ptr<MountPoint>&& mountPoint,
                               const VolumeOwner& owner, const std::string& logPath,
                               std::unique_ptr<NtfsMount>* mount, std::string* why);
    ~NtfsMount();
    NtfsMount(const NtfsMount&) = delete;
    NtfsMount& operator=(const NtfsMount&) = delete;

    const std::string& Root() const { return root_; }
    // Whether a file or directory of the volume is in use (open, a working
    // directory). Asks the kernel without unmounting.
    bool Busy() const;
    // Unmounts and waits for ntfs-3g to end, as Stop, unless a file or
    // directory of the volume is in use: then false, and it stays mounted.
    bool TryStop();
    // Unmounts and waits for ntfs-3g to end. A busy volume is detached and
    // its connection cut, so its users' requests fail. Idempotent.
    void Stop();
    // After a stop: the mount point, for a later mount on the same directory.
    std::unique_ptr<MountPoint> TakeMountPoint() { return stopped_ ? std::move(mountPoint_) : nullptr; }

    // The options ntfs-3g gets for a volume of `owner`.
    static std::string Options(const VolumeOwner& owner);

private:
    NtfsMount(std::unique_ptr<MountPoint> mountPoint, std::string root, std::unique_ptr<ChildProcess> helper)
        : mountPoint_(std::move(mountPoint)), root_(std::move(root)), helper_(std::move(helper)) {}

    // Stays open until ntfs-3g has ended: its own unmount at exit names the
    // directory through this process's descriptor, which must not be reused.
    std::unique_ptr<MountPoint> mountPoint_;
    const std::string root_;
    std::unique_ptr<ChildProcess> helper_;
    bool stopped_ = false;
};

}  // namespace encryption::warden
