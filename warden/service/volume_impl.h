// IVolume: one caller's hold on a mounted volume.
#pragma once

#include <memory>

#include "encryption/driver/volume.h"
#include "warden/service/object_base.h"
#include "warden/volume/volume_lease.h"

namespace encryption::warden {

// Holds the lease and nothing else: its calls reach the volume without going through
// WardenService, and the lease ends with the last reference.
class VolumeImpl final : public ObjectBase<driver::IVolume> {
public:
    // `lease` must not be null: the calls dereference it without a check.
    explicit VolumeImpl(std::unique_ptr<VolumeLease> lease) : lease_(std::move(lease)) {}

    zel::result_t GetSize(std::uint64_t* size) override;
    zel::result_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t length) override;
    zel::result_t Write(std::uint64_t offset, zel::ConstByteRange data) override;
    zel::result_t Flush() override;

private:
    const std::unique_ptr<VolumeLease> lease_;
};

}  // namespace encryption::warden
