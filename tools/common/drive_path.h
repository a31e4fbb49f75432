// Paths of this machine and the drive-letter form the crypto disk module
// speaks. Z: is bound to "/", and a mounted volume's files carry the letter
// of their volume (the drive map of the platform layer decides).
#pragma once

#include <optional>
#include <string>

#include "zel/string.h"

namespace cryptodisk {

// An absolute POSIX path ("/home/ann/vault.cd") to "Z:\home\ann\vault.cd".
// "." and ".." are resolved by name. nullopt for a relative or invalid path.
std::optional<zel::string16_t> ToDrivePath(const std::string& absolutePath);
// Back to the POSIX form; a path that the drive map cannot translate is shown
// as it stands (in UTF-8).
std::string ToPosixPath(const zel::string16_t& drivePath);
// The root directory that the letter's volume is mounted on, if any.
std::optional<std::string> DriveRoot(char16_t letter);
// The block device of the letter's volume, if it has one that exists.
std::optional<std::string> DriveDevice(char16_t letter);

}  // namespace cryptodisk
