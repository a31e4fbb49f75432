/*
 * Keeps a table from drive letter to revocable volume, so that code in this process can lease a
 * volume by its letter. Expose wraps the volume and returns an exposure that shares the wrapper
 * with the table, and Open turns an entry into a lease. Withdrawing the exposure removes the entry
 * and revokes the wrapper, which outstanding leases still keep alive.
 */
#include "warden/volume/in_process_volume_backend.h"

namespace encryption::warden {

class InProcessVolumeBackend::Exposure final : public VolumeExposure {
public:
    Exposure(std::weak_ptr<InProcessVolumeBackend> backend, char16_t letter, std::shared_ptr<RevocableVolume> volume)
        : backend_(std::move(backend)), letter_(letter), volume_(std::move(volume)) {}
    ~Exposure() override { Withdraw(); }

    // The volume has no block device; this path exists nowhere, so that a
    // caller opening the device learns that it is missing.
    std::string DevicePath() const override {
        return std::string("/run/zel-warden/no-device/") + static_cast<char>(letter_);
    }
    std::string RootDirectory() const override { return {}; }
    bool InUse() const override { return volume_->InUse(); }
    void Withdraw() override {
        // Removing the entry first stops new leases; Revoke then waits for running operations
        // without holding the backend lock.
        if (const auto backend = backend_.lock()) backend->Forget(letter_, volume_.get());
        backend_.reset();
        volume_->Revoke();
    }

private:
    std::weak_ptr<InProcessVolumeBackend> backend_;
    const char16_t letter_;
    std::shared_ptr<RevocableVolume> volume_;
};

zel::result_t InProcessVolumeBackend::Expose(char16_t letter, const std::string&, std::shared_ptr<Volume> volume,
                                             std::unique_ptr<VolumeExposure>* exposure) {
    auto revocable = std::make_shared<RevocableVolume>(std::move(volume));
    auto made = std::make_unique<Exposure>(weak_from_this(), letter, revocable);
    {
        std::lock_guard backendGuard(lock_);
        // If the letter is taken, the guard is released before `made` is destroyed, whose Withdraw
        // takes the same lock through Forget.
        if (!volumes_.emplace(letter, std::move(revocable)).second) return zel::eAlreadyExists;
    }
    *exposure = std::move(made);
    return zel::sOk;
}

zel::result_t InProcessVolumeBackend::Open(char16_t letter, std::unique_ptr<VolumeLease>* lease) {
    std::lock_guard backendGuard(lock_);
    const auto found = volumes_.find(letter);
    if (found == volumes_.end()) return zel::eNotFound;
    *lease = std::make_unique<VolumeLease>(found->second);
    return zel::sOk;
}

void InProcessVolumeBackend::Forget(char16_t letter, const RevocableVolume* volume) {
    std::lock_guard backendGuard(lock_);
    const auto found = volumes_.find(letter);
    // The pointer check keeps a refused second Expose of 'E' from erasing the first one's entry.
    if (found != volumes_.end() && found->second.get() == volume) volumes_.erase(found);
}

}  // namespace encryption::warden
