/*
 * Translates paths between POSIX and drive-letter form and looks up a letter's root and device,
 * asking the platform's drive map anew on each call.
 */
#include "drive_path.h"

#include <filesystem>

#include "win32/drive_map.h"
#include "win32/unicode.h"

namespace cryptodisk {

std::optional<zel::string16_t> ToDrivePath(const std::string& absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/') return std::nullopt;
    // Works on the text alone: "/home/ann/../bob/v.cd" becomes "/home/bob/v.cd", links are not
    // followed and the file need not exist.
    const std::string normal = std::filesystem::path(absolutePath).lexically_normal().string();
    const std::optional<std::u16string> drive = zel::platform::PosixPathToWindows(normal);
    return drive;
}

std::string ToPosixPath(const zel::string16_t& drivePath) {
    const std::u16string_view view(drivePath.data(), drivePath.size());
    if (const std::optional<std::string> posix = zel::platform::WindowsPathToPosix(view)) return *posix;
    if (const std::optional<std::string> text = zel::platform::Utf16ToUtf8(view)) return *text;
    return "(an unreadable path)";
}

std::optional<std::string> DriveRoot(char16_t letter) {
    char buffer[4096];
    const DWORD length = ZelQueryDriveRoot(letter, buffer, sizeof buffer);
    // Zero means no answer; a length that reaches the buffer size means the text did not fit, and
    // is refused rather than returned cut.
    if (length == 0 || length >= sizeof buffer) return std::nullopt;
    return std::string(buffer, length);
}

std::optional<std::string> DriveDevice(char16_t letter) {
    char buffer[4096];
    const DWORD length = ZelQueryDriveDevice(letter, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return std::nullopt;
    std::string device(buffer, length);
    std::error_code error;
    // With the error code overload, a device that cannot be examined counts as absent instead of
    // throwing.
    if (!std::filesystem::exists(device, error)) return std::nullopt;
    return device;
}

}  // namespace cryptodisk
