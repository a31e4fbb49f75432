// Every crypto disk mounted on this machine, by any process, as the mount
// table shows them: a warden mounts each volume's block device as a FUSE file
// system of type "fuse.cryptodisk" whose source is the container's path, on
// <base>/<pid>-<n>/devices/<letter>-<owner uid>, and mounts the volume's NTFS
// from <that directory>/device on its mount point. Any process can read the
// table; only mounts that root made count, since any user may make FUSE
// mounts with names of their choosing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace cryptodisk {

struct MountedDisk {
    std::string container;   // the container's path
    char16_t letter = 0;     // 'A' to 'Z'
    uid_t owner = 0;         // the user whose request mounted it
    pid_t server = 0;        // the process that serves it
    bool servedByDaemon = false;
    std::string mountPoint;  // where its files are; empty while it holds no mounted file system
    std::string device;      // its block device
};

class MountedDiskTable final {
public:
    // The table of this process's mount namespace now; empty when unreadable.
    static MountedDiskTable Read();
    // From the text of a mountinfo file; a process is taken as the daemon
    // when `isDaemon` says so.
    static MountedDiskTable Parse(const std::string& mountinfo, bool (*isDaemon)(pid_t));

    const std::vector<MountedDisk>& Disks() const { return disks_; }
    // The disk of a container path or a mount point, compared after
    // resolving links where the path exists.
    std::optional<MountedDisk> Find(const std::string& path) const;
    std::optional<MountedDisk> AtLetter(char16_t letter) const;

private:
    std::vector<MountedDisk> disks_;
};

// Whether process `pid` is the cryptodiskd daemon (its command name).
bool IsDaemonProcess(pid_t pid);

}  // namespace cryptodisk
