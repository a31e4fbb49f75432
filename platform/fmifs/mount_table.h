// The mounts of this process's mount namespace (libmount's reading of
// /proc/self/mountinfo).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zel_platform/mount_table.h"

namespace zel::platform::fmifs {

class MountTable final {
public:
    // Reads the table now; an unreadable table is empty.
    static MountTable Read();
    // From the text of a mountinfo file (for tests).
    static MountTable Parse(const std::string& mountinfo);

    // Whether `directory` (an absolute, canonical path) has a file system mounted on it.
    bool IsMountPoint(const std::string& directory) const;
    // Whether any mount names `source` (an absolute, canonical path) as what it mounts.
    bool IsMountSource(const std::string& source) const;

private:
    explicit MountTable(std::vector<MountEntry> mounts) : mounts_(std::move(mounts)) {}

    std::vector<MountEntry> mounts_;
};

}  // namespace zel::platform::fmifs
