// Exposes mounted volumes to callers in this process, by drive letter. A
// volume exposed here has no block device and no file system root.
// Letters are upper case.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "warden/volume/revocable_volume.h"
#include "warden/volume/volume_backend.h"
#include "warden/volume/volume_lease.h"

namespace encryption::warden {

class InProcessVolumeBackend final : public VolumeBackend,
                                     public std::enable_shared_from_this<InProcessVolumeBackend> {
public:
    zel::result_t Expose(char16_t letter, const std::string& containerPath, std::shared_ptr<Volume> volume,
                         std::unique_ptr<VolumeExposure>* exposure) override;

    // eNotFound when nothing is exposed under `letter` (upper case).
    zel::result_t Open(char16_t letter, std::unique_ptr<VolumeLease>* lease);

private:
    class Exposure;
    // Drops the entry of `letter` if it still is `volume`.
    void Forget(char16_t letter, const RevocableVolume* volume);

    std::mutex lock_;
    std::map<char16_t, std::shared_ptr<RevocableVolume>> volumes_;
};

}  // namespace encryption::warden
