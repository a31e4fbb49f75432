// A mounted volume as a backend makes it visible; destroying the exposure
// withdraws the volume.
#pragma once

#include <string>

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
    // Whether anybody holds the volume open.
    virtual bool InUse() const = 0;
    // Cuts off every user; waits for operations in flight. Idempotent.
    virtual void Withdraw() = 0;
};

}  // namespace encryption::warden
