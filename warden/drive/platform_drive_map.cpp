/*
 * Adapts the platform's drive-letter calls to the DriveMap interface. It keeps no state of its
 * own: each method asks the platform directly and turns returned lengths and error codes into
 * optionals and result codes.
 */
#include "warden/drive/platform_drive_map.h"

#include <string>

#include "win32/drive_map.h"

namespace encryption::warden {

namespace {

// Calls one of the platform's buffer-filling queries until the buffer fits.
template <class Query>
std::optional<std::string> QueryString(Query query, char16_t letter) {
    std::string buffer(256, '\0');
    for (;;) {
        // Zero means there is no value. A length below the buffer's size means the text fit, while
        // a larger one is taken as the size to try next: 300 grows the buffer from 256 to 300 and
        // the query runs again.
        const DWORD length = query(letter, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
}

}  // namespace

std::optional<DriveBinding> PlatformDriveMap::Query(char16_t letter) const {
    auto device = QueryString(ZelQueryDriveDevice, letter);
    if (!device) return std::nullopt;
    // A bound letter without a mounted file system has no root yet.
    auto root = QueryString(ZelQueryDriveRoot, letter);
    // The missing root becomes an empty string, which TranslatePath answers with ePathNotFound.
    return DriveBinding{std::move(*device), root.value_or(std::string())};
}

zel::result_t PlatformDriveMap::Define(char16_t letter, const DriveBinding& binding) {
    if (ZelBindDriveLetter(letter, binding.devicePath.c_str(), binding.rootDirectory.c_str())) return zel::sOk;
    // Read directly after the failed call, before another platform call can overwrite the code.
    switch (GetLastError()) {
        case ERROR_ALREADY_EXISTS: return zel::eAlreadyExists;
        case ERROR_INVALID_PARAMETER: return zel::eInvalidArgument;
        default: return zel::eInvalidPathName;
    }
}

zel::result_t PlatformDriveMap::Remove(char16_t letter) {
    // The error code is not read here, so any failure comes back as eNotFound.
    return ZelUnbindDriveLetter(letter) ? zel::sOk : zel::eNotFound;
}

}  // namespace encryption::warden
