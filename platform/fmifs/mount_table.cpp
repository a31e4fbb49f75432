#include "mount_table.h"

namespace zel::platform::fmifs {

MountTable MountTable::Read() { return FromEntries(ReadMountTable()); }

MountTable MountTable::Parse(const std::string& mountinfo) { return FromEntries(ParseMountTable(mountinfo)); }

MountTable MountTable::FromEntries(const std::vector<MountEntry>& entries) {
    MountTable table;
    for (const MountEntry& entry : entries) table.mounts_.push_back(Mount{entry.target, entry.source});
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
