#include "warden/fuse/mount_info.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace encryption::warden {
namespace {

// mountinfo writes a blank, tab, newline and backslash in a path as \ooo.
std::string Unescape(const std::string& field) {
    std::string text;
    for (std::size_t index = 0; index < field.size(); ++index) {
        const std::string digits = field[index] == '\\' ? field.substr(index + 1, 3) : std::string();
        if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
            text += static_cast<char>(std::stoi(digits, nullptr, 8));
            index += 3;
        } else {
            text += field[index];
        }
    }
    return text;
}

std::vector<std::string> Fields(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> fields;
    for (std::string field; stream >> field;) fields.push_back(field);
    return fields;
}

dev_t ParseDevice(const std::string& majorMinor) {
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) return 0;
    return makedev(major, minor);
}

}  // namespace

MountInfo MountInfo::Read() {
    std::ifstream file("/proc/self/mountinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return Parse(text.str());
}

// A line: id, parent id, major:minor, root, mount point, options, optional
// fields, "-", file system type, source, super options.
MountInfo MountInfo::Parse(const std::string& mountinfo) {
    MountInfo table;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = Fields(line);
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (fields.size() < 5 || separator + 2 >= fields.size()) continue;
        table.mounts_.push_back(Mount{Unescape(fields[4]), ParseDevice(fields[2])});
    }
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
