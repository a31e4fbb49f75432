// Failures of the older disk format, each with the Windows error number the
// module reports for it and a text that names the reason.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace encryption::legacy_disk {

// Windows error numbers used by the format (the module's last error values).
inline constexpr std::uint32_t errorNotEnoughMemory = 8;
inline constexpr std::uint32_t errorInvalidHandle = 6;
inline constexpr std::uint32_t errorBadFormat = 11;     // not a disk of this format
inline constexpr std::uint32_t errorHandleEof = 38;     // file shorter than its header says
inline constexpr std::uint32_t errorNotSupported = 50;  // a later format version
inline constexpr std::uint32_t errorInvalidParameter = 87;
inline constexpr std::uint32_t errorNoUnicodeTranslation = 1113;
inline constexpr std::uint32_t errorWrongPassword = 1323;
inline constexpr std::uint32_t errorFileCorrupt = 1392;  // header fields out of range
inline constexpr std::uint32_t errorGeneralFailure = 31;

class LegacyDiskError : public std::runtime_error {
public:
    LegacyDiskError(std::uint32_t windowsError, const std::string& reason)
        : std::runtime_error(reason), windowsError_(windowsError) {}
    std::uint32_t WindowsError() const noexcept { return windowsError_; }

private:
    std::uint32_t windowsError_;
};

}  // namespace encryption::legacy_disk
