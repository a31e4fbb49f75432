// The host's volume path resolver (interface id 0x32DDA863). Safe for concurrent use.
#pragma once

#include "zel/object.h"
#include "zel/string.h"

namespace zel {

struct IVolumePathResolver : IObject {
    static constexpr iid_t iid = 0x32DDA863;

    // `volumeName` gets the root ("X:\") of the volume that holds the path.
    virtual result_t GetVolumeNameForPath(ConstString16 path, string16_t& volumeName) = 0;

protected:
    ~IVolumePathResolver() = default;
};

}  // namespace zel
