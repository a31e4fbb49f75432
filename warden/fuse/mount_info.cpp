#include "warden/fuse/mount_info.h"

#include <algorithm>

namespace encryption::warden {

MountInfo MountInfo::Read() { return FromEntries(zel::platform::ReadMountTable()); }

MountInfo MountInfo::Parse(const std::string& mountinfo) {
    return FromEntries(zel::platform::ParseMountTable(mountinfo));
}

MountInfo MountInfo::FromEntries(const std::vector<zel::platform::MountEntry>& entries) {
    MountInfo table;
    for (const auto& entry : entries) table.mounts_.push_back(Mount{entry.target, entry.device, entry.source});
    return table;
}

bool MountInfo::IsMountPoint(const std::string& directory) const {
    return std::any_of(mounts_.begin(), mounts_.end(),
                       [&](const Mount& mount) { return mount.mountPoint == directory; });
}

std::optional<dev_t> MountInfo::DeviceOf(const std::string& directory) const {
    std::optional<dev_t> device;
    for (const Mount& mount : mounts_) {
        if (mount.mountPoint == directory) device = mount.device;
    }
    return device;
}

std::vector<std::string> MountInfo::MountPointsBelow(const std::string& directory) const {
    const std::string prefix = directory.ends_with('/') ? directory : directory + '/';
    std::vector<std::string> below;
    for (const Mount& mount : mounts_) {
        if (mount.mountPoint.starts_with(prefix)) below.push_back(mount.mountPoint);
    }
    std::sort(below.begin(), below.end(),
              [](const std::string& left, const std::string& right) { return left.size() > right.size(); });
    return below;
}

std::vector<std::string> MountInfo::MountPointsOfSourcesBelow(const std::string& directory) const {
    const std::string prefix = directory.ends_with('/') ? directory : directory + '/';
    std::vector<std::string> found;
    for (const Mount& mount : mounts_) {
        if (mount.source.starts_with(prefix)) found.push_back(mount.mountPoint);
    }
    return found;
}

}  // namespace encryption::warden
