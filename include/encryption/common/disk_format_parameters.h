// DiskFormatParameters: what IFileSystem::DiskFormat is asked to do.
#pragma once

#include <cstdint>

#include "zel/string.h"

namespace encryption::file_encryption::common {

struct DiskFormatParameters {
    zel::string16_t drive;       // root of the volume, "X:\"
    zel::string16_t fileSystem;  // "NTFS"
    zel::string16_t label;       // at most 32 characters
    std::uint32_t clusterSize = 0;  // bytes
    bool quickFormat = false;
};

}  // namespace encryption::file_encryption::common
