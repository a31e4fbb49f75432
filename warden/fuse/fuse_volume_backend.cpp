#include "warden/fuse/fuse_volume_backend.h"

#include "warden/fuse/fuse_device.h"
#include "warden/fuse/fuse_volume_exposure.h"
#include "warden/fuse/process_identity_scope.h"
#include "warden/volume/coherent_volume.h"
#include "warden/volume/volume_cache_slot.h"
#include "zel/result.h"

namespace encryption::warden {

FuseVolumeBackend::FuseVolumeBackend(std::shared_ptr<InProcessVolumeBackend> inProcess, const std::string& runtimeBase,
                                     WardenLog log)
    : inProcess_(std::move(inProcess)), log_(std::move(log)) {
    ProcessIdentityScope processIdentity;
    std::unique_ptr<RuntimeDirectory> directory;
    const zel::result_t status = RuntimeDirectory::Create(runtimeBase, log_, &directory);
    if (zel::Succeeded(status)) {
        directory_ = std::move(directory);
        return;
    }
    unusableReason_ = "the private directory below \"" + runtimeBase + "\" cannot be set up (" +
                      std::to_string(static_cast<std::uint32_t>(status)) + ")";
    Log(wardenLogFailure, "FUSE cannot be used: " + unusableReason_ + ".");
}

zel::result_t FuseVolumeBackend::Expose(char16_t letter, std::shared_ptr<Volume> volume,
                                        std::unique_ptr<VolumeExposure>* exposure) {
    // Callers in the process read and write the volume itself, in step with
    // the device's page cache once there is a device.
    auto cacheSlot = std::make_shared<VolumeCacheSlot>();
    auto coherent = std::make_shared<CoherentVolume>(volume, [cacheSlot] { return cacheSlot->Get(); });
    std::unique_ptr<VolumeExposure> inProcess;
    if (const zel::result_t status = inProcess_->Expose(letter, std::move(coherent), &inProcess); zel::Failed(status))
        return status;
    const char narrowLetter = static_cast<char>(letter);
    std::string why = unusableReason_;
    if (directory_ &&
        zel::Succeeded(ExposeThroughFuse(narrowLetter, std::move(volume), *cacheSlot, inProcess, exposure, &why)))
        return zel::sOk;
    Log(wardenLogCourse, std::string("Volume '") + narrowLetter +
                             "' is served in process only, without a block "
                             "device (formatting it fails): " +
                             why + ".");
    *exposure = std::move(inProcess);
    return zel::sOk;
}

zel::result_t FuseVolumeBackend::ExposeThroughFuse(char letter, std::shared_ptr<Volume> volume,
                                                   VolumeCacheSlot& cacheSlot,
                                                   std::unique_ptr<VolumeExposure>& inProcess,
                                                   std::unique_ptr<VolumeExposure>* exposure, std::string* why) {
    ProcessIdentityScope processIdentity;
    if (const zel::result_t status = directory_->MakeVolumeDirectories(letter); zel::Failed(status)) {
        *why = "its directories cannot be created";
        return status;
    }
    auto revocable = std::make_shared<RevocableVolume>(std::move(volume));
    std::shared_ptr<FuseDevice> device;
    if (const zel::result_t status = FuseDevice::Start(directory_->DeviceDirectory(letter), revocable, &device, why);
        zel::Failed(status)) {
        directory_->RemoveVolumeDirectories(letter);
        return status;
    }
    cacheSlot.Set(device);
    auto made = std::make_unique<FuseVolumeExposure>(letter, std::move(inProcess), std::move(revocable),
                                                     std::move(device), directory_, log_);
    Log(wardenLogCourse, std::string("Volume '") + letter + "' is served through FUSE; its block device is \"" +
                             made->DevicePath() + "\".");
    made->MountFileSystem();
    *exposure = std::move(made);
    return zel::sOk;
}

void FuseVolumeBackend::Log(std::uint32_t level, const std::string& text) const {
    if (log_) log_(level, "encryption::warden::FuseVolumeBackend " + text);
}

}  // namespace encryption::warden
