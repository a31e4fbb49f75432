/*
 * Takes FUSE mounts away by unmounting them and aborting their kernel connection. Both directory
 * functions look the device number up first, because the mount table no longer lists it after the
 * unmount, and the abort needs it.
 */
#include "warden/fuse/detach_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>

#include "warden/fuse/child_process.h"
#include "warden/fuse/mount_info.h"
#include "zel_platform/unique_fd.h"

namespace encryption::warden {

bool AbortFuseConnection(dev_t device) {
    // The control file system names a connection by the kernel's device number.
    const unsigned long number = (static_cast<unsigned long>(major(device)) << 20) | minor(device);
    // Device 0:52 gives 52, hence /sys/fs/fuse/connections/52/abort.
    const std::string path = "/sys/fs/fuse/connections/" + std::to_string(number) + "/abort";
    const zel::platform::UniqueFd abort(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    return abort.Valid() && ::write(abort.Get(), "1", 1) == 1;
}

bool AbortFuseMount(const std::string& directory) {
    const auto device = MountInfo::Read().DeviceOf(directory);
    if (!device) return false;
    ::umount2(directory.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
    AbortFuseConnection(*device);
    return true;
}

bool DetachMount(const std::string& directory) {
    const auto device = MountInfo::Read().DeviceOf(directory);
    if (!device) return true;
    // If the direct unmount fails, for instance for lack of privilege, the setuid helper gets a
    // try.
    if (::umount2(directory.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
        const std::string helper = FindProgram({"/usr/bin/fusermount3", "/bin/fusermount3"});
        if (!helper.empty()) RunToEnd(helper, {"fusermount3", "-u", "-q", "-z", directory}, std::chrono::seconds(10));
    }
    AbortFuseConnection(*device);
    // Reads the mount table afresh, since neither the helper's result nor the abort's is checked.
    return !MountInfo::Read().IsMountPoint(directory);
}

}  // namespace encryption::warden
