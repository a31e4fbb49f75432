// Makes mounted volumes visible to their users. The in-process backend
// serves callers of this process; a file-system backend can expose the same
// Volume as a block device.
#pragma once

#include <memory>
#include <string>

#include "warden/volume/volume.h"
#include "warden/volume/volume_exposure.h"
#include "zel/result.h"

namespace encryption::warden {

class VolumeBackend {
public:
    virtual ~VolumeBackend() = default;
    VolumeBackend() = default;
    VolumeBackend(const VolumeBackend&) = delete;
    VolumeBackend& operator=(const VolumeBackend&) = delete;

    // `letter` is upper case; `containerPath` is the POSIX path of the
    // container the volume belongs to. Called with the identity of the user
    // whose request mounts the volume. eAlreadyExists when the backend
    // exposes a volume under that letter already. Safe for concurrent use.
    virtual zel::result_t Expose(char16_t letter, const std::string& containerPath, std::shared_ptr<Volume> volume,
                                 std::unique_ptr<VolumeExposure>* exposure) = 0;
};

}  // namespace encryption::warden
