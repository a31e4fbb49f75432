#include "mount_table.h"

#include <fstream>
#include <sstream>

namespace zel::platform::fmifs {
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

}  // namespace

MountTable MountTable::Read() {
    std::ifstream file("/proc/self/mountinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return Parse(text.str());
}

// A line: id, parent id, major:minor, root, mount point, options, optional
// fields, "-", file system type, source, super options.
MountTable MountTable::Parse(const std::string& mountinfo) {
    MountTable table;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = Fields(line);
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (fields.size() < 5 || separator + 2 >= fields.size()) continue;
        table.mounts_.push_back(Mount{Unescape(fields[4]), Unescape(fields[separator + 2])});
    }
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
