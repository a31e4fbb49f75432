// A request to format a mounted volume.
#pragma once

#include <cstdint>

#include "zel/string.h"

namespace encryption::file_encryption::common {

struct DiskFormatParameters {
    zel::string16_t drive;       // root path of the volume, handed to the system unchanged
    zel::string16_t fileSystem;  // file system name ("NTFS")
    zel::string16_t label;       // at most 32 characters
    std::uint32_t clusterSize = 0;
    bool quickFormat = false;
};

}  // namespace encryption::file_encryption::common
