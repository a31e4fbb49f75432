// The mounts of this process's mount namespace as libmount reads them from
// /proc/self/mountinfo (paths unescaped), and a monitor that wakes when that
// table changes, so that a caller waits for a mount by an event instead of
// reading the table over and over. Library zel_mount_table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct libmnt_monitor;

namespace zel::platform {

struct MountEntry {
    std::string source;          // what is mounted: a device, an image, a FUSE file system's name
    std::string target;          // the mount point
    std::string fileSystemType;  // "ext4", "fuse.cryptodisk", ...
    std::string options;         // the mount's and the file system's, comma-separated
    dev_t device = 0;            // of the mounted file system
};

// The value of option `name` in a comma-separated option string ("" for an
// option without a value), nullopt when it is absent.
std::optional<std::string> FindMountOption(const std::string& options, const std::string& name);

// The table now; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();
// The entries of mountinfo text (tests); lines libmount cannot read are skipped.
std::vector<MountEntry> ParseMountTable(const std::string& mountinfo);

// Safe for use by one thread at a time.
class MountTableMonitor final {
public:
    // Watches from now on; a change before the first wait is not lost.
    MountTableMonitor();
    ~MountTableMonitor();
    MountTableMonitor(const MountTableMonitor&) = delete;
    MountTableMonitor& operator=(const MountTableMonitor&) = delete;

    // Waits until the table changes (true) or `timeout` passes (false).
    // Without a monitor (libmount cannot watch here) it sleeps a tenth of
    // the timeout, at most 10 ms, and says true, so callers look again.
    bool WaitForChange(std::chrono::milliseconds timeout);

private:
    libmnt_monitor* monitor_ = nullptr;
};

}  // namespace zel::platform
