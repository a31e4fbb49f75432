// A volume exposed through FUSE: its block device is the file of a
// FuseDevice, and once the volume holds NTFS its file system is mounted with
// ntfs-3g, for its owner only, and becomes the letter's root. The mount point
// is the one its owner asked for, else <media>/<user>/<label> (made for the
// mount and removed after it), else, for a warden without a media directory,
// one of the warden's own. A format dismounts an idle file system first
// (refused while a file of it is in use), and a volume formatted while
// mounted is found by the drive map's root provider: the first use of "X:\"
// after the format mounts the new file system, on the same mount point. The volume stays open to this process's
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
#include "warden/fuse/mount_point.h"
#include "warden/fuse/ntfs_mount.h"
#include "warden/fuse/process_identity_scope.h"
#include "warden/fuse/runtime_directory.h"
#include "warden/util/warden_log.h"
#include "warden/volume/allocation_mark.h"
#include "warden/volume/revocable_volume.h"
#include "warden/volume/volume_exposure.h"
#include "win32/base.h"

namespace encryption::warden {

class FuseVolumeExposure final : public VolumeExposure {
public:
    // Where and for whom the file system is mounted.
    struct Placement {
        VolumeOwner owner;
        std::string label;                        // of <media>/<user>/<label>
        std::unique_ptr<MountPoint> requested;    // the owner's choice, if any
        std::string mediaDirectory;               // empty: the warden's own directory
    };

    FuseVolumeExposure(char16_t letter, std::unique_ptr<VolumeExposure> inProcess,
                       std::shared_ptr<RevocableVolume> volume, std::shared_ptr<FuseDevice> device,
                       std::shared_ptr<RuntimeDirectory> directory, Placement placement, WardenLog log);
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
    static BOOL WatchFormat(void* context, WCHAR letter, BOOL finished, BOOL succeeded);
    bool FormatStarts();
    bool DismountForFormat();
    void FormatEnded(bool succeeded);
    void DeviceFailed(const std::string& reason);
    // Takes the file system away from the letter; the caller stops it.
    std::unique_ptr<NtfsMount> TakeFileSystem();
    bool MountFileSystemUnlocked();
    zel::result_t ChooseMountPoint(std::unique_ptr<MountPoint>* mountPoint, std::string* why);
    bool DeviceBeingWritten() const;
    void Log(std::uint32_t level, const std::string& text) const;

    const char16_t letter_;
    const std::unique_ptr<VolumeExposure> inProcess_;
    const std::shared_ptr<RevocableVolume> volume_;
    const std::shared_ptr<FuseDevice> device_;
    const std::shared_ptr<RuntimeDirectory> directory_;
    Placement placement_;
    const WardenLog log_;

    mutable std::mutex lock_;
    std::unique_ptr<NtfsMount> ntfs_;
    // While a format runs, nothing mounts the device; the mount point of the
    // file system it dismounted is kept for the next mount.
    bool formatting_ = false;
    std::unique_ptr<MountPoint> dismountedMountPoint_;
    // The boot sector that ntfs-3g refused last, so that a refusal is not retried on every query.
    std::optional<std::array<unsigned char, 512>> refusedBootSector_;
    bool bound_ = false;
    // The volume's allocation when a format started, to give back what a
    // failed format took.
    std::mutex formatLock_;
    std::optional<AllocationMark> formatMark_;
    bool withdrawn_ = false;
    bool failed_ = false;
};

}  // namespace encryption::warden
