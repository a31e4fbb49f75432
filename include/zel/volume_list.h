// The host's list of volumes (interface id 0x036BDB43). Safe for concurrent use.
#pragma once

#include "zel/object.h"
#include "zel/string.h"

namespace zel {

struct VolumeRecord {
    string16_t volumeName;      // the volume's root, "X:\"
    string16_t fileSystemName;  // as the system names it ("NTFS")
};

struct IVolumeList : IObject {
    static constexpr iid_t iid = 0x036BDB43;

    // Replaces `volumes` with one record per volume that has a root directory.
    virtual result_t GetVolumes(vector_t<VolumeRecord>& volumes) = 0;

protected:
    ~IVolumeList() = default;
};

}  // namespace zel
