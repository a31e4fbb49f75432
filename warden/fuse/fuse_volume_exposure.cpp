#include "warden/fuse/fuse_volume_exposure.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "win32/drive_map.h"
#include "zel_platform/unique_fd.h"

namespace encryption::warden {
namespace {

// The kernel announces the release of a closed file a moment after close
// returns; a program closing a file, or a child process that holds copies of
// its parent's descriptors until it executes, ends its use within a moment too.
constexpr auto releaseGrace = std::chrono::milliseconds(500);

// Whether `inUse` still answers true once the grace has passed.
template <class Probe>
bool StaysInUse(Probe inUse) {
    const auto deadline = std::chrono::steady_clock::now() + releaseGrace;
    while (inUse()) {
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<std::array<unsigned char, 512>> BootSector(Volume& volume, VolumeCache& cache) {
    std::array<unsigned char, 512> sector{};
    if (volume.Size() < sector.size() || zel::Failed(cache.WriteBackAndDrop(0, sector.size())) ||
        zel::Failed(volume.Read(0, sector)))
        return std::nullopt;
    return sector;
}

}  // namespace

FuseVolumeExposure::FuseVolumeExposure(char16_t letter, std::unique_ptr<VolumeExposure> inProcess,
                                       std::shared_ptr<RevocableVolume> volume, std::shared_ptr<FuseDevice> device,
                                       std::shared_ptr<RuntimeDirectory> directory, Placement placement,
                                       WardenLog log)
    : letter_(letter),
      inProcess_(std::move(inProcess)),
      volume_(std::move(volume)),
      device_(std::move(device)),
      directory_(std::move(directory)),
      placement_(std::move(placement)),
      log_(std::move(log)) {
    device_->OnFailure([this](const std::string& reason) { DeviceFailed(reason); });
}

std::string FuseVolumeExposure::RootDirectory() const {
    std::lock_guard exposureGuard(lock_);
    return ntfs_ ? ntfs_->Root() : std::string();
}

bool FuseVolumeExposure::InUse() const {
    if (inProcess_->InUse()) return true;
    ProcessIdentityScope processIdentity;
    std::lock_guard exposureGuard(lock_);
    // A failed device's connection is gone, and with it every use of it.
    if (failed_) return false;
    if (ntfs_) return StaysInUse([&] { return ntfs_->Busy(); });
    return StaysInUse([&] { return device_->OpenCount() > 0; });
}

void FuseVolumeExposure::Bound() {
    {
        std::lock_guard exposureGuard(lock_);
        if (withdrawn_) return;
        bound_ = true;
    }
    ZelSetDriveRootProvider(letter_, ProvideRoot, this);
    ZelSetDriveFormatWatcher(letter_, WatchFormat, this);
}

std::unique_ptr<NtfsMount> FuseVolumeExposure::TakeFileSystem() {
    std::unique_ptr<NtfsMount> ntfs;
    bool bound = false;
    {
        std::lock_guard exposureGuard(lock_);
        ntfs = std::move(ntfs_);
        bound = bound_;
    }
    if (ntfs && bound) ZelSetDriveRoot(letter_, nullptr);
    return ntfs;
}

// The file system goes first, since ntfs-3g writes its data back when it is
// unmounted; then the device's page cache is written back while its server
// still runs, and the container synced. A failure leaves the volume mounted,
// its file system mounted again on its next use.
zel::result_t FuseVolumeExposure::PrepareUnmount() {
    ProcessIdentityScope processIdentity;
    if (std::unique_ptr<NtfsMount> ntfs = TakeFileSystem(); ntfs && !ntfs->TryStop()) {
        std::lock_guard exposureGuard(lock_);
        ntfs_ = std::move(ntfs);
        if (bound_) ZelSetDriveRoot(letter_, ntfs_->Root().c_str());
        return zel::eSharingViolation;
    }
    const zel::result_t synced = device_->Synchronize();
    if (zel::Failed(synced))
        Log(wardenLogFailure, std::string("Volume '") + static_cast<char>(letter_) +
                                  "' stays mounted: what was written to it could not all be stored in its "
                                  "container (" +
                                  std::to_string(static_cast<std::uint32_t>(synced)) + ").");
    return synced;
}

void FuseVolumeExposure::Withdraw() {
    bool bound = false;
    {
        std::lock_guard exposureGuard(lock_);
        if (withdrawn_) return;
        withdrawn_ = true;
        bound = bound_;
    }
    // Waits for a provider call in flight, which takes the exposure's lock.
    if (bound) {
        ZelSetDriveRootProvider(letter_, nullptr, nullptr);
        ZelSetDriveFormatWatcher(letter_, nullptr, nullptr);
    }
    ProcessIdentityScope processIdentity;
    if (std::unique_ptr<NtfsMount> ntfs = TakeFileSystem()) ntfs->Stop();
    {
        std::lock_guard exposureGuard(lock_);
        dismountedMountPoint_.reset();
    }
    device_->OnFailure({});
    device_->Synchronize();
    volume_->Revoke();
    device_->Stop();
    directory_->RemoveVolumeDirectories(static_cast<char>(letter_), placement_.owner.uid);
    inProcess_->Withdraw();
}

// Runs on a thread of the device, which Withdraw waits for.
void FuseVolumeExposure::DeviceFailed(const std::string& reason) {
    {
        std::lock_guard exposureGuard(lock_);
        failed_ = true;
    }
    Log(wardenLogFailure, std::string("The block device of volume '") + static_cast<char>(letter_) + "' failed (" +
                              reason + "); its mounts are detached and the volume fails.");
    ProcessIdentityScope processIdentity;
    if (std::unique_ptr<NtfsMount> ntfs = TakeFileSystem()) ntfs->Stop();
    volume_->Revoke();
}

bool FuseVolumeExposure::MountFileSystem() {
    ProcessIdentityScope processIdentity;
    std::lock_guard exposureGuard(lock_);
    return MountFileSystemUnlocked();
}

bool FuseVolumeExposure::MountFileSystemUnlocked() {
    if (withdrawn_ || failed_) return false;
    if (ntfs_) return true;
    if (formatting_) return false;
    const auto bootSector = BootSector(*volume_, *device_);
    if (!bootSector || !IsNtfsBootSector(*bootSector) || bootSector == refusedBootSector_ || DeviceBeingWritten())
        return false;
    const char letter = static_cast<char>(letter_);
    std::string why;
    std::unique_ptr<MountPoint> mountPoint;
    if (zel::Failed(ChooseMountPoint(&mountPoint, &why)) ||
        zel::Failed(NtfsMount::Start(device_->Path(), std::move(mountPoint), placement_.owner,
                                     directory_->LogPath(letter), &ntfs_, &why))) {
        // A refused mount keeps its directory for the next file system.
        if (mountPoint) dismountedMountPoint_ = std::move(mountPoint);
        refusedBootSector_ = bootSector;
        Log(wardenLogFailure, std::string("The NTFS file system of volume '") + letter + "' is not mounted: " + why);
        return false;
    }
    Log(wardenLogCourse,
        std::string("The NTFS file system of volume '") + letter + "' is mounted on \"" + ntfs_->Root() + "\".");
    return true;
}

zel::result_t FuseVolumeExposure::ChooseMountPoint(std::unique_ptr<MountPoint>* mountPoint, std::string* why) {
    if (dismountedMountPoint_) {
        *mountPoint = std::move(dismountedMountPoint_);
        return zel::sOk;
    }
    if (placement_.requested) {
        *mountPoint = std::move(placement_.requested);
        return zel::sOk;
    }
    if (!placement_.mediaDirectory.empty()) {
        const zel::result_t status = MountPoint::CreateBelowMedia(placement_.mediaDirectory, placement_.owner,
                                                                  placement_.label, mountPoint, why);
        if (zel::Succeeded(status)) directory_->RecordMadeMountPoint(static_cast<char>(letter_), (*mountPoint)->Path());
        return status;
    }
    const zel::result_t status = MountPoint::OpenPrivate(directory_->RootDirectory(static_cast<char>(letter_)),
                                                         mountPoint);
    if (zel::Failed(status)) *why = "the warden's own mount point cannot be used";
    return status;
}

// A formatter holds the device locked while it writes (flock or a POSIX write lock).
bool FuseVolumeExposure::DeviceBeingWritten() const {
    const zel::platform::UniqueFd device(::open(device_->Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!device.Valid()) return true;
    bool locked = ::flock(device.Get(), LOCK_SH | LOCK_NB) != 0;
    // Dropped at once: a child spawned meanwhile would keep it past the close.
    if (!locked) ::flock(device.Get(), LOCK_UN);
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (!locked && ::fcntl(device.Get(), F_GETLK, &query) == 0) locked = query.l_type != F_UNLCK;
    return locked;
}

BOOL FuseVolumeExposure::ProvideRoot(void* context, WCHAR letter) {
    auto& exposure = *static_cast<FuseVolumeExposure*>(context);
    try {
        ProcessIdentityScope processIdentity;
        std::lock_guard exposureGuard(exposure.lock_);
        if (!exposure.MountFileSystemUnlocked()) return FALSE;
        return ZelSetDriveRoot(letter, exposure.ntfs_->Root().c_str());
    } catch (...) {
        return FALSE;
    }
}

BOOL FuseVolumeExposure::WatchFormat(void* context, WCHAR, BOOL finished, BOOL succeeded) {
    auto& exposure = *static_cast<FuseVolumeExposure*>(context);
    try {
        if (!finished) return exposure.FormatStarts() ? TRUE : FALSE;
        exposure.FormatEnded(succeeded != FALSE);
        return TRUE;
    } catch (...) {
        return finished;
    }
}

bool FuseVolumeExposure::FormatStarts() {
    std::lock_guard formatGuard(formatLock_);
    if (!DismountForFormat()) return false;
    formatMark_.emplace();
    if (const zel::result_t status = AllocationMark::Take(*volume_, &*formatMark_); zel::Failed(status)) {
        formatMark_.reset();
        Log(wardenLogFailure, std::string("The allocation of volume '") + static_cast<char>(letter_) +
                                  "' before its format is not known; a failed format keeps what it took.");
    }
    return true;
}

// A file system whose files nobody uses is unmounted for the format (ntfs-3g
// writes back and ends, as at an unmount) and its mount point kept; one in
// use, or a format already running, refuses the format. From here until the
// format ends nothing mounts the device.
bool FuseVolumeExposure::DismountForFormat() {
    ProcessIdentityScope processIdentity;
    std::unique_ptr<NtfsMount> ntfs;
    {
        std::lock_guard exposureGuard(lock_);
        if (formatting_ || withdrawn_ || failed_) return false;
        if (ntfs_ && StaysInUse([&] { return ntfs_->Busy(); })) return false;
        formatting_ = true;
        if (!ntfs_) return true;
        ntfs = std::move(ntfs_);
        if (bound_) ZelSetDriveRoot(letter_, nullptr);
    }
    // Unmounting waits for ntfs-3g to write back, without the lock.
    const bool stopped = ntfs->TryStop();
    std::lock_guard exposureGuard(lock_);
    if (!stopped) {
        formatting_ = false;
        ntfs_ = std::move(ntfs);
        if (bound_) ZelSetDriveRoot(letter_, ntfs_->Root().c_str());
        return false;
    }
    Log(wardenLogCourse, std::string("The NTFS file system of volume '") + static_cast<char>(letter_) +
                             "' is unmounted from \"" + ntfs->Root() + "\" for a format.");
    dismountedMountPoint_ = ntfs->TakeMountPoint();
    return true;
}

// A format that failed leaves no file system, so nothing it wrote is worth
// the host's space; what was allocated before it stays as it was.
void FuseVolumeExposure::FormatEnded(bool succeeded) {
    std::optional<AllocationMark> mark;
    {
        std::lock_guard formatGuard(formatLock_);
        mark.swap(formatMark_);
        std::lock_guard exposureGuard(lock_);
        formatting_ = false;
    }
    if (!mark || succeeded) return;
    // The writes that the device refused were the format's, and its failure
    // has told of them: they keep no volume mounted. The cache is dropped, so
    // that it shows nothing of the ranges freed below.
    device_->WriteBackAndDrop(0, 0);
    device_->TakeWriteError();
    const zel::result_t status = mark->GiveBack(*volume_);
    const std::string volume = std::string("volume '") + static_cast<char>(letter_) + "'";
    if (zel::Failed(status))
        Log(wardenLogFailure, "The space that the failed format of " + volume + " took is not all given back.");
    else
        Log(wardenLogCourse, "The space that the failed format of " + volume + " took is given back.");
}

void FuseVolumeExposure::Log(std::uint32_t level, const std::string& text) const {
    if (log_) log_(level, "encryption::warden::FuseVolumeExposure " + text);
}

}  // namespace encryption::warden
