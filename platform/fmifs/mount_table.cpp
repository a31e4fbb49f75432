#include "mount_table.h"

namespace zel::platform::fmifs {

MountTable MountTable::Read() { return FromLines(ReadMountInfo()); }

MountTable MountTable::Parse(const std::string& mountinfo) { return FromLines(ParseMountInfo(mountinfo)); }

MountTable MountTable::FromLines(const std::vector<MountInfoLine>& lines) {
    MountTable table;
    for (const MountInfoLine& line : lines) table.mounts_.push_back(Mount{line.mountPoint, line.source});
    return table;
}

bool MountTable::IsMountPoint(const std::string& directory) const {
    for (const Mount& mount : mounts_) {
        if (mount.mountPoint == directory) return true;
    }
    return false;
}

bool MountTable::IsMountSource(const std::string& source) const {
    for (const Mount& mount : mounts_) {
        if (mount.source == source) return true;
    }
    return false;
}

}  // namespace zel::platform::fmifs
