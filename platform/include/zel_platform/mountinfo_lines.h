// The lines of a mountinfo file (/proc/self/mountinfo), split into the fields
// that the layer's parts ask about. Header-only: the stand-in libraries and
// the warden each read the table of their own process.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zel::platform {

struct MountInfoLine {
    std::string majorMinor;  // "8:1"
    std::string mountPoint;  // unescaped
    std::string source;      // unescaped
};

namespace detail {

// mountinfo writes a blank, tab, newline and backslash in a path as \ooo.
inline std::string UnescapeMountInfoField(const std::string& field) {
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

}  // namespace detail

// A line: id, parent id, major:minor, root, mount point, options, optional
// fields, "-", file system type, source, super options. Lines that do not
// have that shape are skipped.
inline std::vector<MountInfoLine> ParseMountInfo(const std::string& mountinfo) {
    std::vector<MountInfoLine> lines;
    std::istringstream stream(mountinfo);
    for (std::string line; std::getline(stream, line);) {
        std::istringstream lineStream(line);
        std::vector<std::string> fields;
        for (std::string field; lineStream >> field;) fields.push_back(field);
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (fields.size() < 5 || separator + 2 >= fields.size()) continue;
        lines.push_back(MountInfoLine{fields[2], detail::UnescapeMountInfoField(fields[4]),
                                      detail::UnescapeMountInfoField(fields[separator + 2])});
    }
    return lines;
}

// The current table of this process; an unreadable table is empty.
inline std::vector<MountInfoLine> ReadMountInfo() {
    std::ifstream file("/proc/self/mountinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return ParseMountInfo(text.str());
}

}  // namespace zel::platform
