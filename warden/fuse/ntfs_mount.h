// The NTFS file system of a volume's block device, mounted with ntfs-3g on a
// directory of the warden's. ntfs-3g runs as a child of this process (in the
// foreground), so that an unmount can wait until it has written everything
// back to the device. Ownership and permissions are kept on the volume, per
// file (the `permissions` mode of ntfs-3g): a fresh volume's root is open to
// everyone, and files belong to the user who made them.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "warden/fuse/child_process.h"
#include "zel/result.h"

namespace encryption::warden {

// Whether a volume's first sector is an NTFS boot sector.
bool IsNtfsBootSector(const std::array<unsigned char, 512>& sector);

class NtfsMount final {
public:
    // Mounts `devicePath` on `root` (both the warden's own paths); the
    // helper's output goes to `logPath`. eNotSupported without ntfs-3g;
    // eUnexpected, with the helper's last words in *why, when it fails.
    static zel::result_t Start(const std::string& devicePath, const std::string& root, const std::string& logPath,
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

private:
    NtfsMount(std::string root, std::unique_ptr<ChildProcess> helper)
        : root_(std::move(root)), helper_(std::move(helper)) {}

    const std::string root_;
    std::unique_ptr<ChildProcess> helper_;
    bool stopped_ = false;
};

}  // namespace encryption::warden
