// Drive-letter paths ("Z:\home\ann\vault.cd") to the paths of this machine,
// through the drive map.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "warden/drive/drive_map.h"
#include "zel/result.h"

namespace encryption::warden {

// The upper-case drive letter of "X:" or "X:\", or nothing for another form.
std::optional<char16_t> ParseMountRoot(std::u16string_view root);

// "." and empty components are dropped and ".." goes one level up, never
// above the letter's root directory. eInvalidPathName for a path that is not
// in drive-letter form, climbs above the root or is not valid UTF-16;
// ePathNotFound when the letter is not bound to a directory.
zel::result_t TranslatePath(const DriveMap& driveMap, std::u16string_view path, std::string* translated);

}  // namespace encryption::warden
