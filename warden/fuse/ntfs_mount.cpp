#include "warden/fuse/ntfs_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "warden/fuse/detach_mount.h"
#include "warden/fuse/mount_info.h"
#include "zel_platform/mount_table.h"

namespace encryption::warden {
namespace {

constexpr auto mountTimeout = std::chrono::seconds(20);
constexpr auto helperCheckInterval = std::chrono::milliseconds(100);
// ntfs-3g writes its caches back when it is unmounted.
constexpr auto unmountTimeout = std::chrono::seconds(60);
constexpr auto terminateTimeout = std::chrono::seconds(20);

std::string LastLines(const std::string& logPath) {
    std::ifstream log(logPath);
    std::ostringstream text;
    text << log.rdbuf();
    std::string all = text.str();
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
    const std::size_t limit = 400;
    return all.size() > limit ? all.substr(all.size() - limit) : all;
}

}  // namespace

std::string NtfsMount::Options(const VolumeOwner& owner) {
    // In the foreground, so that the warden can wait for its end; noatime and
    // big_writes for speed (warden/README.md says why they are safe).
    return "no_detach,nosuid,nodev,noatime,big_writes,uid=" + std::to_string(owner.uid) +
           ",gid=" + std::to_string(owner.gid) + ",umask=077";
}

bool IsNtfsBootSector(const std::array<unsigned char, 512>& sector) {
    return std::memcmp(sector.data() + 3, "NTFS    ", 8) == 0 && sector[510] == 0x55 && sector[511] == 0xAA;
}

zel::result_t NtfsMount::Start(const std::string& devicePath, std::unique_ptr<MountPoint>&& mountPoint,
                               const VolumeOwner& owner, const std::string& logPath, std::unique_ptr<NtfsMount>* mount,
                               std::string* why) {
    const std::string program = FindProgram({"/usr/bin/ntfs-3g", "/bin/ntfs-3g", "/usr/sbin/ntfs-3g", "/sbin/ntfs-3g"});
    if (program.empty()) {
        *why = "ntfs-3g is not installed";
        return zel::eNotSupported;
    }
    if (!mountPoint->Empty()) {
        *why = "the mount point \"" + mountPoint->Path() + "\" is no longer empty";
        return zel::eAccessDenied;
    }
    const std::string root = mountPoint->Path();
    // Watching before ntfs-3g starts, so that its mount is not missed.
    zel::platform::MountTableMonitor mountTable;
    auto helper = std::make_unique<ChildProcess>();
    if (const zel::result_t status =
            helper->Start(program, {"ntfs-3g", "-o", Options(owner), devicePath, mountPoint->MountTarget()}, logPath);
        zel::Failed(status)) {
        *why = "ntfs-3g cannot be started";
        return status;
    }
    const auto deadline = std::chrono::steady_clock::now() + mountTimeout;
    for (;;) {
        if (mountPoint->Mounted()) {
            mount->reset(new NtfsMount(std::move(mountPoint), root, std::move(helper)));
            return zel::sOk;
        }
        const auto now = std::chrono::steady_clock::now();
        if (helper->Ended() || now >= deadline) break;
        // Woken by the mount; the slice bounds how late an ntfs-3g that gave up is noticed.
        mountTable.WaitForChange(
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), helperCheckInterval));
    }
    helper->Kill();
    *why = "ntfs-3g did not mount the volume: " + LastLines(logPath);
    return zel::eUnexpected;
}

NtfsMount::~NtfsMount() { Stop(); }

bool NtfsMount::Busy() const {
    if (stopped_) return false;
    // An expiry mark is refused with EBUSY while anything uses the mount; an
    // idle mount is only marked (EAGAIN), and any use clears the mark.
    return ::umount2(mountPoint_->UnmountPath().c_str(), MNT_EXPIRE | UMOUNT_NOFOLLOW) != 0 && errno == EBUSY;
}

bool NtfsMount::TryStop() {
    if (stopped_) return true;
    if (::umount2(mountPoint_->UnmountPath().c_str(), UMOUNT_NOFOLLOW) != 0 && errno == EBUSY) return false;
    Stop();
    return true;
}

void NtfsMount::Stop() {
    if (stopped_) return;
    stopped_ = true;
    const std::string unmountPath = mountPoint_->UnmountPath();
    if ((::umount2(unmountPath.c_str(), UMOUNT_NOFOLLOW) == 0 || !mountPoint_->Mounted()) &&
        helper_->WaitFor(unmountTimeout))
        return;
    // Busy: detach it, and end ntfs-3g, which writes back what it holds and
    // closes its connection, so that the users of files still open get errors.
    const auto device = MountInfo::Read().DeviceOf(root_);
    if (::umount2(unmountPath.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 && device) AbortFuseConnection(*device);
    helper_->Terminate();
    if (!helper_->WaitFor(terminateTimeout)) helper_->Kill();
}

}  // namespace encryption::warden
