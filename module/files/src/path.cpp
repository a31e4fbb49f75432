/*
 * Splits, normalises and joins Windows paths as text and builds extended-length paths, which begin
 * with "\\?\". The root helpers measure how much of a path names a drive, share or device;
 * NormalizePath copies that part and rebuilds the rest with single backslashes, resolving "." and
 * "..". MakeExtendedLengthPath adds the current directory, which it reads through QuerySystemPath.
 * Nothing here checks that a path exists.
 */
#include "system/file/path.h"

#include <utility>
#include <vector>

#include "frame/exceptions.h"
#include "frame/function_name.h"
#include "frame/win32_result.h"
#include "win32/path.h"
#include "win32/unicode.h"

namespace zel {
namespace {

constexpr std::u16string_view extendedPrefix = u"\\\\?\\";

// Returns path.size() when no separator follows, so the result serves directly as a length or an
// end position. A start beyond the end is allowed and gives the same answer.
std::size_t FindSeparator(std::u16string_view path, std::size_t from) noexcept {
    for (std::size_t index = from; index < path.size(); ++index) {
        if (IsPathSeparator(path[index])) return index;
    }
    return path.size();
}

bool IsDriveAbsolute(std::u16string_view path) noexcept {
    return path.size() >= 3 && path[1] == u':' && IsPathSeparator(path[2]);
}

bool BeginsWithTwoBackslashes(std::u16string_view path) noexcept {
    return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
}

bool IsDriveLetter(char16_t unit) noexcept {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

// `s` is the index of the separator after "\\?" or "\\.", so it is 3. "\\?\UNC\server\share\x"
// gives 20, the end of the share name; "\\?\C:\x" gives 7, which includes the separator. Other
// device names end before the next separator.
std::size_t DevicePathRootLength(std::u16string_view path, std::size_t s) noexcept {
    if (path.size() - s - 1 >= 3 && path.substr(s + 1, 3) == u"UNC") {
        if (s + 4 == path.size()) return path.size();
        if (!IsPathSeparator(path[s + 4])) return s + 4;
        const std::size_t serverEnd = FindSeparator(path, s + 5);
        if (serverEnd == path.size()) return path.size();
        return FindSeparator(path, serverEnd + 1);
    }
    if (path.size() >= s + 4 && path[s + 2] == u':' && IsPathSeparator(path[s + 3])) return s + 4;
    return FindSeparator(path, s + 1);
}

// Drive roots include their separator, share roots do not: "C:\x" gives 3 and "\\server\share\x"
// gives 14. "C:x" and "\x" give 0, because they depend on the current directory or drive.
std::size_t PathRootLength(std::u16string_view path) noexcept {
    if (path.empty()) return 0;
    if (!IsPathSeparator(path[0])) return IsDriveAbsolute(path) ? 3 : 0;
    if (path.size() == 1 || !IsPathSeparator(path[1])) return 0;
    const std::size_t s = FindSeparator(path, 2);
    if (s == path.size()) return path.size();
    if (s == 3 && (path[2] == u'?' || path[2] == u'.')) return DevicePathRootLength(path, s);
    return FindSeparator(path, s + 1);
}

// The part of a path that NormalizePath copies unchanged.
std::size_t NormalRootLength(std::u16string_view path) noexcept {
    // Two and not three: the separator stays with the rest and makes it absolute, so ".." cannot
    // climb above the drive.
    if (IsDriveAbsolute(path)) return 2;
    if (!BeginsWithTwoBackslashes(path)) return 0;
    std::size_t length = PathRootLength(path);
    // The separator goes to the rest here too: "\\?\C:\x" has a root of 7, of which 6 are copied.
    if (length > 0 && IsPathSeparator(path[length - 1])) --length;
    return length;
}

// The rest of a path, normalised.
string16_t NormalizeRest(std::u16string_view rest) {
    const bool absolute = !rest.empty() && IsPathSeparator(rest[0]);
    std::vector<std::u16string_view> kept;
    std::size_t leadingParents = 0;  // ".." (and a leading ".") that nothing can remove
    bool first = true;
    // Doubled and trailing separators produce empty components, which are skipped, so "a\\b\"
    // becomes "a\b".
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = FindSeparator(rest, start);
        const std::u16string_view component = rest.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        const bool isFirst = std::exchange(first, false);
        if (component == u".") {
            if (isFirst && !absolute) kept.push_back(component);
            continue;
        }
        if (component == u"..") {
            // A ".." removes the last kept component, but not an earlier ".." that was kept:
            // "..\a\..\b" becomes "..\b". In an absolute rest with nothing left to remove it is
            // dropped, so "\..\a" becomes "\a".
            if (kept.size() > leadingParents) {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(component);
                ++leadingParents;
            }
            continue;
        }
        kept.push_back(component);
    }
    string16_t result = absolute ? u"\\" : u"";
    for (std::size_t index = 0; index < kept.size(); ++index) {
        if (index > 0) result += u'\\';
        result += kept[index];
    }
    return result;
}

}  // namespace

bool IsPathSeparator(char16_t unit) noexcept { return unit == u'\\' || unit == u'/'; }

std::u16string_view GetPathRoot(std::u16string_view path) noexcept { return path.substr(0, PathRootLength(path)); }

string16_t NormalizePath(std::u16string_view path) {
    if (path.size() == 2 && path[1] == u':') return string16_t(path);
    const std::size_t rootLength = NormalRootLength(path);
    string16_t result(path.substr(0, rootLength));
    std::u16string_view rest = path.substr(rootLength);
    // A drive-relative "E:name" keeps its letter and colon in front.
    if (rootLength == 0 && rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == u':') {
        result.append(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    result += NormalizeRest(rest);
    return result;
}

// Normalising first lets "C:\a\.." count as a root: it becomes "C:\", which is all root.
bool IsRootPath(std::u16string_view path) {
    const string16_t normal = NormalizePath(path);
    return GetPathRoot(normal).size() == normal.size();
}

// Empty text adds nothing, not even a separator, and an empty base gets no separator in front of
// the text.
void AppendPath(string16_t& base, std::u16string_view text) {
    if (text.empty()) return;
    if (!base.empty() && !IsPathSeparator(base.back())) base += u'\\';
    base += text;
}

void TrimTrailingSeparators(string16_t& path) noexcept {
    while (!path.empty() && IsPathSeparator(path.back())) path.pop_back();
}

// Works unit by unit, so the length stays the same: "C:/Dir" becomes "c:\dir". It does not resolve
// "." or "..".
void ToComparablePath(string16_t& path) noexcept {
    for (char16_t& unit : path) unit = unit == u'/' ? u'\\' : towlower(unit);
}

// Windows does not interpret "/", "." or ".." behind "\\?\", so the paths built here are
// normalised: "C:/a/../b" becomes "\\?\C:\b". A path that already begins with two backslashes
// comes back unchanged.
string16_t MakeExtendedLengthPath(std::u16string_view path) {
    if (BeginsWithTwoBackslashes(path)) return string16_t(path);
    if (IsDriveAbsolute(path)) return NormalizePath(string16_t(extendedPrefix) += path);
    string16_t current;
    if (const result_t result = QuerySystemPath(&GetCurrentDirectoryW, current); Failed(result)) {
        throw ResultCodeException(ZEL_SOURCE_FILE, __LINE__, result);
    }
    string16_t base;
    if (current.starts_with(u"\\\\?\\") || current.starts_with(u"\\\\.\\")) {
        base = current;
    } else if (BeginsWithTwoBackslashes(current)) {
        // A current directory on a share needs the UNC form: "\\server\share" becomes
        // "\\?\UNC\server\share".
        base = string16_t(u"\\\\?\\UNC\\") + current.substr(2);
    } else {
        base = string16_t(extendedPrefix) + current;
    }
    AppendPath(base, path);
    return NormalizePath(base);
}

// Expects a query that answers the length without the terminator on success, or the needed size
// with it when the buffer is too small. For a path of 300 characters the first answer, 301,
// exceeds 260; the buffer grows to 301 and the next answer is 300. `out` changes on success alone.
result_t QuerySystemPath(SystemPathQuery query, string16_t& out) {
    std::vector<char16_t> buffer(260);
    // The path may grow between two calls, so one resize need not be enough; the limit keeps the
    // loop finite.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD answer = query(size, buffer.data());
        if (answer == 0) {
            const result_t result = ResultFromLastError();
            return Failed(result) ? result : eUnspecified;
        }
        if (answer <= size) {
            out.assign(buffer.data(), answer);
            return sOk;
        }
        buffer.resize(answer);
    }
    return eBufferTooSmall;
}

}  // namespace zel
