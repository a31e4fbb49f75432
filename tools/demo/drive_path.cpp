/*
 * Translates between absolute paths and their Z: form by swapping separators and adding or
 * dropping the two-character prefix.
 */
#include "drive_path.h"

namespace demo {

zel::string16_t DrivePath(const std::filesystem::path& path) {
    const std::u16string absolute = std::filesystem::absolute(path).lexically_normal().u16string();
    zel::string16_t result = u"Z:";
    for (char16_t unit : absolute) result.push_back(unit == u'/' ? u'\\' : unit);
    return result;
}

std::string PosixPath(const zel::string16_t& path) {
    std::u16string text = path;
    // The length is tested before the characters are read; other drives keep their letter and
    // backslashes.
    const bool onRoot = text.size() >= 2 && (text[0] == u'Z' || text[0] == u'z') && text[1] == u':';
    if (onRoot) {
        text.erase(0, 2);
        for (char16_t& unit : text)
            if (unit == u'\\') unit = u'/';
    }
    // An unpaired surrogate makes the conversion throw, and the caller gets printable text
    // instead.
    try {
        return std::filesystem::path(text).string();
    } catch (const std::exception&) {
        return "(a path that is not valid UTF-16)";
    }
}

}  // namespace demo
