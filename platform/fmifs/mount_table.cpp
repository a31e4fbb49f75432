/*
 * Keeps one snapshot of the mounts and answers lookups by scanning it for an exact string match,
 * so a path spelled differently from the table's entry is not found.
 */
#include "mount_table.h"

namespace zel::platform::fmifs {

MountTable MountTable::Read() { return MountTable(ReadMountTable()); }

MountTable MountTable::Parse(const std::string& mountinfo) { return MountTable(ParseMountTable(mountinfo)); }

bool MountTable::IsMountPoint(const std::string& directory) const {
    for (const MountEntry& mount : mounts_) {
        if (mount.target == directory) return true;
    }
    return false;
}

bool MountTable::IsMountSource(const std::string& source) const {
    for (const MountEntry& mount : mounts_) {
        if (mount.source == source) return true;
    }
    return false;
}

}  // namespace zel::platform::fmifs
