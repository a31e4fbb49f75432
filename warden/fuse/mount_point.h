// The directory that a volume's file system is mounted on, held open from the
// moment it is chosen, so that no path component that a user can change (a
// parent renamed, a symbolic link swapped in between a check and the mount)
// moves the mount or its unmount anywhere else. The mount goes through
// "/proc/<pid>/fd/<n>" of the directory itself; unmounting names the mount
// by its parent's descriptor and its own name, which cannot be replaced while
// it is a mount point.
//
// Three kinds: a directory the user asked for (an empty directory the owner
// owns, opened with the owner's identity), one made below the machine's
// media directory (<media>/<user>/<label>, made when the file system is
// mounted and removed once it is gone), or one of the warden's own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "zel/result.h"
#include "zel_platform/unique_fd.h"

namespace encryption::warden {

struct VolumeOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

class MountPoint final {
public:
    // `path` as the calling thread's identity sees it. eInvalidPathName when
    // it is not absolute; ePathNotFound when it does not exist; eAccessDenied
    // when it is no directory (a symbolic link included), belongs to another
    // user than `owner` (root may use any), is not empty or is a mount point.
    static zel::result_t OpenRequested(const std::string& path, const VolumeOwner& owner,
                                       std::unique_ptr<MountPoint>* mountPoint, std::string* why);
    // <media>/<user name>/<label>, or <label>1, <label>2... when the name is
    // taken. <media> is made (0755) when missing; <media>/<user> belongs to
    // root, mode 0750, with an access list entry that lets the owner in.
    static zel::result_t CreateBelowMedia(const std::string& media, const VolumeOwner& owner, const std::string& label,
                                          std::unique_ptr<MountPoint>* mountPoint, std::string* why);
    // An existing directory of the warden's.
    static zel::result_t OpenPrivate(const std::string& path, std::unique_ptr<MountPoint>* mountPoint);

    // Removes the directory when this made it (and it is empty).
    ~MountPoint();
    MountPoint(const MountPoint&) = delete;
    MountPoint& operator=(const MountPoint&) = delete;

    // Where the directory is now (for the mount table and the user).
    std::string Path() const;
    // The path a mount helper mounts on: the directory itself.
    std::string MountTarget() const;
    // The path that names what is mounted on the directory.
    std::string UnmountPath() const;
    // Whether the directory (the one below any mount) holds no entry.
    bool Empty() const;
    // Whether a file system is mounted on the directory.
    bool Mounted() const;

private:
    MountPoint(zel::platform::UniqueFd parent, zel::platform::UniqueFd directory, std::string name, bool made)
        : parent_(std::move(parent)), directory_(std::move(directory)), name_(std::move(name)), made_(made) {}

    const zel::platform::UniqueFd parent_;
    const zel::platform::UniqueFd directory_;
    const std::string name_;
    const bool made_;
};

// A mount point name made of a disk's label: "/" and control characters
// become "_", "." and ".." and an empty label become "disk".
std::string MountPointName(const std::string& label);

}  // namespace encryption::warden
