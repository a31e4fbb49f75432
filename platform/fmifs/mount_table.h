// The mounts of this process's mount namespace (/proc/self/mountinfo).
#pragma once

#include <string>
#include <vector>

#include "zel_platform/mountinfo_lines.h"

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
    static MountTable FromLines(const std::vector<MountInfoLine>& lines);

    struct Mount {
        std::string mountPoint;
        std::string source;
    };
    std::vector<Mount> mounts_;
};

}  // namespace zel::platform::fmifs
