// A container file opened by the service, shared by every disk object that
// stands for it. The fields other than `file` are guarded by the service's
// lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "warden/container/container_file.h"
#include "warden/container/container_hold.h"
#include "warden/volume/volume_exposure.h"
#include "zel/string.h"

namespace encryption::warden {

struct MountedVolume {
    // Keeps every other process away from the container until the volume is gone.
    std::unique_ptr<ContainerHold> hold;
    char16_t letter = 0;
    std::unique_ptr<VolumeExposure> exposure;
};

struct OpenContainer {
    std::shared_ptr<ContainerFile> file;
    zel::string16_t path;
    std::string canonicalPath;
    FileIdentity identity;
    std::optional<MountedVolume> mount;
};

}  // namespace encryption::warden
