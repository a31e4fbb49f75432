// Paths of this machine in the drive-letter form the module speaks (Z: is
// bound to the root directory) and back.
#pragma once

#include <filesystem>
#include <string>

#include "zel/string.h"

namespace demo {

// "/tmp/x/vault.cd" -> "Z:\tmp\x\vault.cd"
zel::string16_t DrivePath(const std::filesystem::path& path);
// "Z:\tmp\x\vault.cd" -> "/tmp/x/vault.cd"; other paths as UTF-8.
std::string PosixPath(const zel::string16_t& path);

}  // namespace demo
