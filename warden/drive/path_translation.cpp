/*
 * Resolves drive-letter paths purely as text. The letter selects a root directory from the drive
 * map, and the remaining components are normalized, converted to UTF-8 and appended to that root.
 * The disk is not consulted, so the target need not exist and links are not followed.
 */
#include "warden/drive/path_translation.h"

#include <optional>
#include <string>
#include <vector>

#include "win32/unicode.h"

namespace encryption::warden {

namespace {

// Looks at the first two units only, so "c:foo" yields C. Callers check what follows the colon.
std::optional<char16_t> DriveLetter(std::u16string_view path) {
    if (path.size() < 2 || path[1] != u':') return std::nullopt;
    const char16_t letter = path[0];
    if (letter >= u'a' && letter <= u'z') return static_cast<char16_t>(letter - u'a' + u'A');
    if (letter >= u'A' && letter <= u'Z') return letter;
    return std::nullopt;
}

// Both slashes split, so no component can carry a '/' that the operating system would take as a
// further separator.
bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

std::vector<std::u16string_view> Components(std::u16string_view rest) {
    std::vector<std::u16string_view> components;
    std::size_t start = 0;
    // Runs one step past the last unit so that the final component is stored too. "a//b" gives
    // "a", an empty component and "b".
    for (std::size_t index = 0; index <= rest.size(); ++index) {
        if (index == rest.size() || IsSeparator(rest[index])) {
            components.push_back(rest.substr(start, index - start));
            start = index + 1;
        }
    }
    return components;
}

}  // namespace

std::optional<char16_t> ParseMountRoot(std::u16string_view root) {
    if (root.size() == 3 && !IsSeparator(root[2])) return std::nullopt;
    if (root.size() != 2 && root.size() != 3) return std::nullopt;
    return DriveLetter(root);
}

zel::result_t TranslatePath(const DriveMap& driveMap, std::u16string_view path, std::string* translated) {
    const auto letter = DriveLetter(path);
    // "Z:file" without a separator is refused here.
    if (!letter || path.size() < 3 || !IsSeparator(path[2])) return zel::eInvalidPathName;
    const auto binding = driveMap.Query(*letter);
    if (!binding || binding->rootDirectory.empty()) return zel::ePathNotFound;
    std::vector<std::string> kept;
    for (const auto component : Components(path.substr(3))) {
        if (component.empty() || component == u".") continue;
        if (component == u"..") {
            // ".." removes the last kept component: "Z:\a\..\b" leaves only "b". With nothing left
            // to remove the path would leave the root, so it fails.
            if (kept.empty()) return zel::eInvalidPathName;
            kept.pop_back();
            continue;
        }
        // A zero unit would end the name early for the operating system.
        std::optional<std::string> utf8 = zel::platform::Utf16ToUtf8(component);
        if (!utf8 || utf8->find('\0') != std::string::npos) return zel::eInvalidPathName;
        kept.push_back(std::move(*utf8));
    }
    // A slash is added only where one is missing: root "/" with "home" and "ann" gives
    // "/home/ann". With no components the root is returned unchanged.
    std::string result = binding->rootDirectory;
    for (const auto& component : kept) {
        if (result.empty() || result.back() != '/') result += '/';
        result += component;
    }
    *translated = std::move(result);
    return zel::sOk;
}

}  // namespace encryption::warden
