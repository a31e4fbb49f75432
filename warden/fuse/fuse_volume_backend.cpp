/*
 * Exposes a volume in process first, then tries to add a FUSE device with its NTFS mount on top,
 * and falls back to the in-process exposure alone when the FUSE side fails. The constructor
 * decides once whether FUSE can be tried: it leaves either a usable directory_ or an
 * unusableReason_ that Expose logs. Expose ties both views of a volume together through one
 * VolumeCacheSlot, which stays empty until ExposeThroughFuse has a running device to put in it.
 */
#include "warden/fuse/fuse_volume_backend.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "warden/fuse/fuse_device.h"
#include "warden/fuse/process_identity_scope.h"
#include "warden/volume/coherent_volume.h"
#include "warden/volume/volume_cache_slot.h"
#include "win32/drive_map.h"
#include "win32/security_token.h"
#include "win32/thread.h"
#include "zel/result.h"

namespace encryption::warden {
namespace {

// The user a request comes from: the calling thread's impersonation, else the process's own.
VolumeOwner CallingUser() {
    HANDLE token = nullptr;
    VolumeOwner owner{::geteuid(), ::getegid()};
    // Fails when the thread impersonates nobody, which leaves the process's effective ids in
    // place; so does a token whose identity cannot be read.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        DWORD user = 0;
        DWORD group = 0;
        if (ZelGetTokenIdentity(token, &user, &group)) owner = {static_cast<uid_t>(user), static_cast<gid_t>(group)};
        CloseHandle(token);
    }
    return owner;
}

std::string RequestedMountPoint(char letter) {
    std::array<char, 4096> buffer{};
    const DWORD length = ZelTakeDriveMountPoint(static_cast<WCHAR>(letter), buffer.data(), buffer.size());
    // A length of 0, or of 4096 and more, gives an empty string, which Expose takes as no request;
    // the copy thus never reads past the buffer.
    return length > 0 && length < buffer.size() ? std::string(buffer.data(), length) : std::string();
}

// The file name without its extension, as a disk's label is made.
std::string LabelOf(const std::string& containerPath) {
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    const std::string name = containerPath.substr(containerPath.find_last_of('/') + 1);
    const auto dot = name.find_last_of('.');
    // Only the last extension goes: "/data/photos.old.img" gives "photos.old", while "disk." keeps
    // its trailing dot.
    return dot == std::string::npos || dot + 1 == name.size() ? name : name.substr(0, dot);
}

}  // namespace

FuseVolumeBackend::FuseVolumeBackend(std::shared_ptr<InProcessVolumeBackend> inProcess,
                                     const std::string& runtimeBase, std::string mediaDirectory, WardenLog log)
    : inProcess_(std::move(inProcess)), mediaDirectory_(std::move(mediaDirectory)), log_(std::move(log)) {
    ProcessIdentityScope processIdentity;
    std::unique_ptr<RuntimeDirectory> directory;
    const zel::result_t status = RuntimeDirectory::Create(runtimeBase, log_, &directory);
    if (zel::Succeeded(status)) {
        // Set on success only; a null directory_ is what makes Expose skip FUSE.
        directory_ = std::move(directory);
        return;
    }
    unusableReason_ = "the private directory below \"" + runtimeBase + "\" cannot be set up (" +
                      std::to_string(static_cast<std::uint32_t>(status)) + ")";
    Log(wardenLogFailure, "FUSE cannot be used: " + unusableReason_ + ".");
}

std::string FuseVolumeBackend::DefaultMediaDirectory() {
    // A relative or empty value is ignored and the default below applies.
    if (const char* configured = std::getenv("CRYPTODISK_MEDIA_DIR"); configured && configured[0] == '/')
        return configured;
    return ::geteuid() == 0 ? "/media" : "";
}

zel::result_t FuseVolumeBackend::Expose(char16_t letter, const std::string& containerPath,
                                        std::shared_ptr<Volume> volume, std::unique_ptr<VolumeExposure>* exposure) {
    // Callers in the process read and write the volume itself, in step with
    // the device's page cache once there is a device.
    auto cacheSlot = std::make_shared<VolumeCacheSlot>();
    // The slot is asked at use, not now, since the device does not exist yet; the captured
    // shared_ptr keeps the slot alive as long as the volume's view.
    auto coherent = std::make_shared<CoherentVolume>(volume, [cacheSlot] { return cacheSlot->Get(); });
    const char narrowLetter = static_cast<char>(letter);
    FuseVolumeExposure::Placement placement{CallingUser(), LabelOf(containerPath), nullptr, mediaDirectory_};
    if (const std::string requested = RequestedMountPoint(narrowLetter); !requested.empty()) {
        std::string why;
        // Must come before any ProcessIdentityScope, as the directory is checked with the caller's
        // identity. A failure here ends the whole mount, before anything is exposed, instead of
        // falling back.
        if (const zel::result_t status = MountPoint::OpenRequested(requested, placement.owner, &placement.requested,
                                                                   &why);
            zel::Failed(status)) {
            Log(wardenLogFailure, std::string("Volume '") + narrowLetter + "' is not mounted: " + why + ".");
            return status;
        }
    }
    std::unique_ptr<VolumeExposure> inProcess;
    if (const zel::result_t status = inProcess_->Expose(letter, containerPath, std::move(coherent), &inProcess);
        zel::Failed(status))
        return status;
    std::string why = unusableReason_;
    // `inProcess` goes by reference and is moved from only once the device runs, so after a
    // failure it is still whole for the fallback below.
    if (directory_ && zel::Succeeded(ExposeThroughFuse(narrowLetter, containerPath, std::move(volume), *cacheSlot,
                                                       std::move(placement), inProcess, exposure, &why)))
        return zel::sOk;
    Log(wardenLogCourse, std::string("Volume '") + narrowLetter +
                             "' is served in process only, without a block "
                             "device (formatting it fails): " +
                             why + ".");
    *exposure = std::move(inProcess);
    return zel::sOk;
}

zel::result_t FuseVolumeBackend::ExposeThroughFuse(char letter, const std::string& containerPath,
                                                   std::shared_ptr<Volume> volume, VolumeCacheSlot& cacheSlot,
                                                   FuseVolumeExposure::Placement placement,
                                                   std::unique_ptr<VolumeExposure>& inProcess,
                                                   std::unique_ptr<VolumeExposure>* exposure, std::string* why) {
    ProcessIdentityScope processIdentity;
    const uid_t owner = placement.owner.uid;
    if (const zel::result_t status = directory_->MakeVolumeDirectories(letter, owner); zel::Failed(status)) {
        *why = "its directories cannot be created";
        return status;
    }
    // The device reads and writes through this wrapper, which the exposure shares so that it can
    // revoke the device's access at withdrawal or failure.
    auto revocable = std::make_shared<RevocableVolume>(std::move(volume));
    std::shared_ptr<FuseDevice> device;
    if (const zel::result_t status =
            FuseDevice::Start(directory_->DeviceDirectory(letter, owner), containerPath, revocable, &device, why);
        zel::Failed(status)) {
        directory_->RemoveVolumeDirectories(letter, owner);
        return status;
    }
    // Filled before the file system is mounted, so in-process access is in step with the page
    // cache from the first use of the mount. Nothing below returns a failure.
    cacheSlot.Set(device);
    auto made = std::make_unique<FuseVolumeExposure>(letter, std::move(inProcess), std::move(revocable),
                                                     std::move(device), directory_, std::move(placement), log_);
    Log(wardenLogCourse, std::string("Volume '") + letter + "' is served through FUSE; its block device is \"" +
                             made->DevicePath() + "\".");
    // The result is ignored on purpose: a volume without an NTFS boot sector keeps its device, so
    // that it can be formatted, and the mount is tried again when the drive's root is asked for.
    made->MountFileSystem();
    *exposure = std::move(made);
    return zel::sOk;
}

void FuseVolumeBackend::Log(std::uint32_t level, const std::string& text) const {
    if (log_) log_(level, "encryption::warden::FuseVolumeBackend " + text);
}

}  // namespace encryption::warden
