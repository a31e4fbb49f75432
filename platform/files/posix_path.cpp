/*
 * Resolves a Windows path argument by name into an absolute drive-letter path, and hands that to
 * the drive map for the POSIX form. PosixPathOf refuses null, empty, overlong and network paths
 * before FullWindowsPath runs, which completes relative forms from the current directory and
 * leaves "\\" forms as they are. Failures travel as an empty optional or FALSE, with the reason in
 * the thread's last error. Status and time helpers translate what stat reports into Windows'
 * attribute bits and file times.
 */
#include "zel_platform_files/posix_path.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "win32/drive_map.h"
#include "win32/file.h"
#include "win32/path.h"
#include "win32/unicode.h"

namespace zel::platform::files {
namespace {

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }
bool IsLetter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }
// True for drive-relative forms such as "C:name" too, so a caller must look at the third character
// to know whether the path is absolute.
bool HasDrive(std::u16string_view path) { return path.size() >= 2 && IsLetter(path[0]) && path[1] == u':'; }

std::optional<std::u16string> CurrentDirectory() {
    std::u16string buffer(260, u'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Success returns the length without the terminator, a short buffer the size needed with
        // it, so only a result below the buffer size is an answer. The directory can change
        // between two calls, hence the retries and their limit.
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
    Fail(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
}

// "X:" followed by the components of `rest`, with "." and ".." resolved by
// name; ".." stops at the root.
std::u16string JoinDrive(char16_t letter, std::u16string_view rest) {
    std::vector<std::u16string_view> components;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end])) ++end;
        const std::u16string_view component = rest.substr(start, end - start);
        // Components are resolved as text, without asking the file system: "\a\.\b\..\c" pushes a
        // and b, pops b and pushes c, giving "X:\a\c". Doubled separators yield empty components,
        // which are dropped.
        if (component == u"..") {
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && component != u".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    std::u16string result{letter, u':', u'\\'};
    for (std::size_t index = 0; index < components.size(); ++index) {
        if (index > 0) result += u'\\';
        result += components[index];
    }
    // A trailing separator of the input is kept, but the bare root already ends in one: "\a\"
    // gives "X:\a\" and "\" gives "X:\".
    if (!components.empty() && !rest.empty() && IsSeparator(rest.back())) result += u'\\';
    return result;
}

}  // namespace

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::optional<std::u16string> FullWindowsPath(std::u16string_view path) {
    if (path.size() > maximumPathLength) {
        Fail(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    // Device forms such as "\\?\C:\a" are returned unchanged, so "." and ".." in them are not
    // resolved here.
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.') &&
        IsSeparator(path[3])) {
        return std::u16string(path);
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return std::u16string(path);
    if (HasDrive(path)) {
        const std::u16string_view rest = path.substr(2);
        if (!rest.empty() && IsSeparator(rest[0])) return JoinDrive(path[0], rest);
        auto current = CurrentDirectory();
        if (!current) return std::nullopt;
        // "C:name" continues from the current directory only when that is on the same drive: in
        // "C:\work" it becomes "C:\work\name". For another drive it starts at that drive's root.
        // The letters are compared without regard to case.
        if (HasDrive(*current) && ZelCharLower((*current)[0]) == ZelCharLower(path[0])) {
            return JoinDrive(path[0], current->substr(2) + u'\\' + std::u16string(rest));
        }
        return JoinDrive(path[0], rest);
    }
    auto current = CurrentDirectory();
    if (!current) return std::nullopt;
    if (!HasDrive(*current)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    // A single leading separator means the root of the current drive, so only the letter is taken
    // from the current directory.
    if (!path.empty() && IsSeparator(path[0])) return JoinDrive((*current)[0], path);
    return JoinDrive((*current)[0], current->substr(2) + u'\\' + std::u16string(path));
}

std::optional<std::string> PosixPathOf(LPCWSTR path) {
    if (!path) {
        Fail(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const std::u16string_view text(path);
    if (text.size() > maximumPathLength) {
        Fail(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    if (text.empty()) {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    // Network paths have no file system here; they must never fall onto a drive.
    const bool beginsWithTwo = text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1]);
    const bool isDevicePath = beginsWithTwo && text.size() >= 4 && (text[2] == u'?' || text[2] == u'.') &&
                              IsSeparator(text[3]);
    const bool isNetworkPath = beginsWithTwo && !isDevicePath;
    // "\\?\UNC\" is the device spelling of a network path and is refused like "\\server".
    const bool isDeviceNetworkPath = isDevicePath && text.size() >= 8 && text.substr(4, 3) == u"UNC" &&
                                     IsSeparator(text[7]);
    if (isNetworkPath || isDeviceNetworkPath) {
        Fail(ERROR_BAD_NETPATH);
        return std::nullopt;
    }
    const auto full = FullWindowsPath(text);
    if (!full) return std::nullopt;
    return WindowsPathToPosix(*full);
}

BOOL FailForPath(int error, const std::string& posixPath) {
    // Both errors can come from anywhere along the path, so the parent is examined: for "/a/b"
    // with ENOENT, an existing directory "/a" gives ERROR_FILE_NOT_FOUND, a missing one
    // ERROR_PATH_NOT_FOUND. The error arrives as an argument, so this stat may overwrite errno.
    if (error == ENOENT || error == ENOTDIR) {
        const auto slash = posixPath.find_last_of('/');
        const std::string parent = slash == 0 || slash == std::string::npos ? "/" : posixPath.substr(0, slash);
        struct stat status {};
        const bool parentIsDirectory = stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        if (!parentIsDirectory) return Fail(ERROR_PATH_NOT_FOUND);
        return Fail(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_DIRECTORY);
    }
    return Fail(ZelWin32ErrorFromErrno(error));
}

DWORD AttributesOf(const struct stat& status, const struct stat* targetStatus) {
    if (S_ISLNK(status.st_mode)) {
        // A link without a reachable target counts as a file link.
        const bool toDirectory = targetStatus && S_ISDIR(targetStatus->st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    }
    DWORD attributes = 0;
    if (S_ISDIR(status.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISREG(status.st_mode)) attributes |= FILE_ATTRIBUTE_ARCHIVE;
    // Read-only means that no class of user has a write bit: 0444 gets the attribute, 0644 does
    // not.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it stands in just when no other bit was
    // set.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

ULONGLONG FileTimeOf(const struct timespec& time) {
    constexpr ULONGLONG secondsFrom1601To1970 = 11644473600ULL;
    // Times before 1970 give 0; the check also keeps a negative value from wrapping in the
    // unsigned cast. One second and 250 ns after the epoch gives 11644473601 * 10000000 + 2.
    if (time.tv_sec < 0) return 0;
    return (static_cast<ULONGLONG>(time.tv_sec) + secondsFrom1601To1970) * 10000000ULL +
           static_cast<ULONGLONG>(time.tv_nsec) / 100;
}

}  // namespace zel::platform::files
