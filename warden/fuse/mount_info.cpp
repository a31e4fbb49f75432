/*
 * Answers questions about mounts from one snapshot of the mount table, read live or parsed from
 * given text, by comparing path strings exactly, so a later mount shows only in a new MountInfo.
 */
#include "warden/fuse/mount_info.h"

#include <algorithm>

namespace encryption::warden {

MountInfo MountInfo::Read() { return MountInfo(zel::platform::ReadMountTable()); }

MountInfo MountInfo::Parse(const std::string& mountinfo) {
    return MountInfo(zel::platform::ParseMountTable(mountinfo));
}

bool MountInfo::IsMountPoint(const std::string& directory) const {
    return std::any_of(mounts_.begin(), mounts_.end(),
                       [&](const zel::platform::MountEntry& mount) { return mount.target == directory; });
}

std::optional<dev_t> MountInfo::DeviceOf(const std::string& directory) const {
    std::optional<dev_t> device;
    for (const zel::platform::MountEntry& mount : mounts_) {
        // No early exit: a later entry overwrites an earlier one, which is how the last of several
        // stacked mounts wins.
        if (mount.target == directory) device = mount.device;
    }
    return device;
}

std::vector<std::string> MountInfo::MountPointsBelow(const std::string& directory) const {
    // The added slash keeps siblings out: "/media/a" has to match "/media/a/x" but not
    // "/media/ab".
    const std::string prefix = directory.ends_with('/') ? directory : directory + '/';
    std::vector<std::string> below;
    for (const zel::platform::MountEntry& mount : mounts_) {
        if (mount.target.starts_with(prefix)) below.push_back(mount.target);
    }
    // An inner mount's path is longer than that of the mount around it, so sorting by length puts
    // it first.
    std::sort(below.begin(), below.end(),
              [](const std::string& left, const std::string& right) { return left.size() > right.size(); });
    return below;
}

std::vector<std::string> MountInfo::MountPointsOfSourcesBelow(const std::string& directory) const {
    const std::string prefix = directory.ends_with('/') ? directory : directory + '/';
    std::vector<std::string> found;
    for (const zel::platform::MountEntry& mount : mounts_) {
        if (mount.source.starts_with(prefix)) found.push_back(mount.target);
    }
    return found;
}

}  // namespace encryption::warden
