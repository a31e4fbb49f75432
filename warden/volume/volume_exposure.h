// A mounted volume as a backend makes it visible; destroying the exposure
// withdraws the volume.
#pragma once

#include <memory>
#include <string>

#include "warden/volume/volume_cache.h"
#include "zel/result.h"

namespace encryption::warden {

class VolumeExposure {
public:
    virtual ~VolumeExposure() = default;
    VolumeExposure() = default;
    VolumeExposure(const VolumeExposure&) = delete;
    VolumeExposure& operator=(const VolumeExposure&) = delete;

    // The block device the drive letter is bound to (empty: none).
    virtual std::string DevicePath() const = 0;
    // The root directory of the volume's mounted file system (empty: none).
    virtual std::string RootDirectory() const = 0;
    // Called once the drive letter is bound to DevicePath() and RootDirectory().
    virtual void Bound() {}
    // The cache of the volume's contents that other views of the container
    // keep in step with (null: none).
    virtual std::shared_ptr<VolumeCache> Cache() const { return nullptr; }
    // Whether anybody holds the volume open.
    virtual bool InUse() const = 0;
    // Before an unmount that is not forced: ends what the volume serves and
    // writes everything back to the container. A failure (in use, a write
    // that could not be stored) is returned and the volume stays usable.
    virtual zel::result_t PrepareUnmount() { return zel::sOk; }
    // Cuts off every user; waits for operations in flight. Idempotent.
    virtual void Withdraw() = 0;
};

}  // namespace encryption::warden
