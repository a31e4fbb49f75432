// One user's hold on a mounted volume: the volume counts as in use while a
// lease lives.
#pragma once

#include <memory>

#include "warden/volume/revocable_volume.h"

namespace encryption::warden {

class VolumeLease {
public:
    explicit VolumeLease(std::shared_ptr<RevocableVolume> volume) : volume_(std::move(volume)) { volume_->AddUser(); }
    ~VolumeLease() { volume_->RemoveUser(); }
    VolumeLease(const VolumeLease&) = delete;
    VolumeLease& operator=(const VolumeLease&) = delete;

    Volume& Get() const { return *volume_; }

private:
    std::shared_ptr<RevocableVolume> volume_;
};

}  // namespace encryption::warden
