// The mounts of this process's mount namespace (libmount's reading of
// /proc/self/mountinfo).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zel_platform/mount_table.h"

namespace encryption::warden {

class MountInfo final {
public:
    // Reads the table now; an unreadable table is empty.
    static MountInfo Read();
    static MountInfo Parse(const std::string& mountinfo);

    bool IsMountPoint(const std::string& directory) const;
    // The device number of the mount on `directory` (the last one, when several are stacked).
    std::optional<dev_t> DeviceOf(const std::string& directory) const;
    // The mount points strictly below `directory`, deepest first.
    std::vector<std::string> MountPointsBelow(const std::string& directory) const;
    // The mount points of what is mounted from a source below `directory`
    // (the file systems on a warden's block devices), wherever they are.
    std::vector<std::string> MountPointsOfSourcesBelow(const std::string& directory) const;

private:
    explicit MountInfo(std::vector<zel::platform::MountEntry> mounts) : mounts_(std::move(mounts)) {}

    std::vector<zel::platform::MountEntry> mounts_;
};

}  // namespace encryption::warden
