#include "warden/fuse/mount_info.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>

namespace encryption::warden {
namespace {

dev_t ParseDevice(const std::string& majorMinor) {
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) return 0;
    return makedev(major, minor);
}

}  // namespace

MountInfo MountInfo::Read() { return FromLines(zel::platform::ReadMountInfo()); }

MountInfo MountInfo::Parse(const std::string& mountinfo) {
    return FromLines(zel::platform::ParseMountInfo(mountinfo));
}

MountInfo MountInfo::FromLines(const std::vector<zel::platform::MountInfoLine>& lines) {
    MountInfo table;
    for (const auto& line : lines) table.mounts_.push_back(Mount{line.mountPoint, ParseDevice(line.majorMinor)});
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
    std::sort(below.begin(), below.end(), [](const std::string& left, const std::string& right) {
        return left.size() > right.size();
    });
    return below;
}

}  // namespace encryption::warden
