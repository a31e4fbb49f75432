// A volume exposed through FUSE: its block device is the file of a
// FuseDevice, and once the volume holds NTFS its file system is mounted with
// ntfs-3g and becomes the letter's root. A volume formatted while mounted is
// found by the drive map's root provider: the first use of "X:\" after the
// format mounts the new file system. The volume stays open to this process's
// callers through the in-process exposure it wraps, which keeps in step with
// the device's page cache. A device whose server fails takes the file system
// down with it and fails the volume; the reason is logged.
//
// Safe for concurrent use.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "warden/fuse/fuse_device.h"
#include "warden/fuse/ntfs_mount.h"
#include "warden/fuse/process_identity_scope.h"
#include "warden/fuse/runtime_directory.h"
#include "warden/util/warden_log.h"
#include "warden/volume/revocable_volume.h"
#include "warden/volume/volume_exposure.h"
#include "win32/base.h"

namespace encryption::warden {

class FuseVolumeExposure final : public VolumeExposure {
public:
    FuseVolumeExposure(char16_t letter, std::unique_ptr<VolumeExposure> inProcess,
                       std::shared_ptr<RevocableVolume> volume, std::shared_ptr<FuseDevice> device,
                       std::shared_ptr<RuntimeDirectory> directory, WardenLog log);
    ~FuseVolumeExposure() override { Withdraw(); }

    std::string DevicePath() const override { return device_->Path(); }
    std::string RootDirectory() const override;
    std::shared_ptr<VolumeCache> Cache() const override { return device_; }
    bool InUse() const override;
    void Bound() override;
    zel::result_t PrepareUnmount() override;
    void Withdraw() override;

    // Mounts the volume's file system when it holds NTFS and nobody writes
    // the device right now; true when it is mounted.
    bool MountFileSystem();

private:
    static BOOL ProvideRoot(void* context, WCHAR letter);
    void DeviceFailed(const std::string& reason);
    // Takes the file system away from the letter; the caller stops it.
    std::unique_ptr<NtfsMount> TakeFileSystem();
    bool MountFileSystemUnlocked();
    bool DeviceBeingWritten() const;
    bool DeviceOpenByOthers() const;
    void Log(std::uint32_t level, const std::string& text) const;

    const char16_t letter_;
    const std::unique_ptr<VolumeExposure> inProcess_;
    const std::shared_ptr<RevocableVolume> volume_;
    const std::shared_ptr<FuseDevice> device_;
    const std::shared_ptr<RuntimeDirectory> directory_;
    const WardenLog log_;

    mutable std::mutex lock_;
    std::unique_ptr<NtfsMount> ntfs_;
    // The boot sector that ntfs-3g refused last, so that a refusal is not retried on every query.
    std::optional<std::array<unsigned char, 512>> refusedBootSector_;
    bool bound_ = false;
    bool withdrawn_ = false;
    bool failed_ = false;
};

}  // namespace encryption::warden
