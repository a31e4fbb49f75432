// The volume backend of a machine with FUSE: every mounted volume is exposed
// in process (IVolumeDirectory) and, where FUSE can be used, also as a block
// device file with its NTFS file system mounted (FuseVolumeExposure). Where
// FUSE cannot be used (no /dev/fuse, mounting not permitted, no private
// directory), a volume is exposed in process only, so that it is still
// mounted for the module, and its device path exists nowhere, so that
// formatting it fails. Which of the two a volume got is logged at mount time.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "warden/fuse/fuse_volume_exposure.h"
#include "warden/fuse/runtime_directory.h"
#include "warden/util/warden_log.h"
#include "warden/volume/in_process_volume_backend.h"
#include "warden/volume/volume_backend.h"
#include "warden/volume/volume_cache_slot.h"

namespace encryption::warden {

class FuseVolumeBackend final : public VolumeBackend {
public:
    // Sets up the private directories below `runtimeBase` and cleans up what
    // an earlier warden that ended abruptly left there (mounts included).
    // File systems are mounted below `mediaDirectory` unless their owner asks
    // for a directory (ZelSetDriveMountPoint); an empty one keeps them in the
    // private directories.
    FuseVolumeBackend(std::shared_ptr<InProcessVolumeBackend> inProcess, const std::string& runtimeBase,
                      std::string mediaDirectory, WardenLog log);

    // Takes the mount point asked for the letter, checked with the caller's
    // identity; its failures (MountPoint::OpenRequested) refuse the mount.
    zel::result_t Expose(char16_t letter, const std::string& containerPath, std::shared_ptr<Volume> volume,
                         std::unique_ptr<VolumeExposure>* exposure) override;

    // The media directory of the machine's warden: $CRYPTODISK_MEDIA_DIR when
    // set (tests), else /media; empty for a warden that is not root's.
    static std::string DefaultMediaDirectory();

private:
    zel::result_t ExposeThroughFuse(char letter, const std::string& containerPath, std::shared_ptr<Volume> volume,
                                    VolumeCacheSlot& cacheSlot,
                                    FuseVolumeExposure::Placement placement,
                                    std::unique_ptr<VolumeExposure>& inProcess,
                                    std::unique_ptr<VolumeExposure>* exposure, std::string* why);
    void Log(std::uint32_t level, const std::string& text) const;

    const std::shared_ptr<InProcessVolumeBackend> inProcess_;
    const std::string mediaDirectory_;
    const WardenLog log_;
    std::shared_ptr<RuntimeDirectory> directory_;
    std::string unusableReason_;
};

}  // namespace encryption::warden
