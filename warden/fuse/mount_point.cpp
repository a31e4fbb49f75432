/*
 * Picks, checks and holds open the directory that a file system is mounted on. A requested
 * directory is opened first and then checked through its descriptor; one below the media directory
 * is built level by level, each opened relative to the one before. Both ways end in a MountPoint
 * that holds the parent, the directory and its name. The directory's descriptor was opened before
 * the mount and keeps meaning the directory underneath, so questions about the mount itself go
 * through the parent and the name. The file system has to be unmounted before the MountPoint is
 * destroyed, or a directory made here cannot be removed.
 */
#include "warden/fuse/mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "warden/file/errno_result.h"

namespace encryption::warden {
namespace {

constexpr int maximumNameAttempts = 100;

// An access list that lets root in fully, `user` list and enter, and no one
// else (the kernel's "system.posix_acl_access" layout, version 2).
std::vector<unsigned char> AccessListLettingIn(uid_t user) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t undefinedId = 0xFFFFFFFFu;
    // Owner, named user, owning group, mask, others, in the ascending tag order the kernel
    // expects. The mask of 5 shows up as the group bits of the mode, so the directory still reads
    // as 0750 and passes the write-bit check of RootDirectoryBelow at the next mount.
    const std::array<Entry, 5> entries = {{{0x01, 7, undefinedId},
                                          {0x02, 5, static_cast<std::uint32_t>(user)},
                                          {0x04, 5, undefinedId},
                                          {0x10, 5, undefinedId},
                                          {0x20, 0, undefinedId}}};
    std::vector<unsigned char> bytes;
    const auto append = [&](std::uint32_t value, int size) {
        // Lowest byte first, whatever the host's byte order: append(2, 4) gives 02 00 00 00. The
        // whole list is 4 + 5 * 8 = 44 bytes.
        for (int index = 0; index < size; ++index) bytes.push_back(static_cast<unsigned char>(value >> (8 * index)));
    };
    append(2, 4);
    for (const Entry& entry : entries) {
        append(entry.tag, 2);
        append(entry.permissions, 2);
        append(entry.id, 4);
    }
    return bytes;
}

// The account name goes through MountPointName so that it stays a single path component; a user
// without a usable entry gets the number, such as "1000".
std::string UserName(uid_t user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name[0])
        return MountPointName(found->pw_name);
    return std::to_string(user);
}

// With the defaults it examines the descriptor itself; with a name, whatever is mounted there now.
// A kernel that does not report the attribute leaves its mask bit clear, and the answer is then
// false.
bool IsMountRoot(int directory, const char* name = "", int flags = AT_EMPTY_PATH) {
    struct statx status {};
    return ::statx(directory, name, flags, 0, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Opens "." anew, so the listing has its own read position and the caller's descriptor stays open.
// A directory that cannot be listed counts as not empty, which makes callers refuse it.
bool DirectoryEmpty(int directory) {
    zel::platform::UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.Valid()) return false;
    DIR* stream = ::fdopendir(listing.Get());
    if (!stream) return false;
    listing.Release();  // the stream owns it now
    bool empty = true;
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(stream);
    return empty;
}

// The directory `name` below `parent`, never through a symbolic link.
zel::platform::UniqueFd OpenDirectoryBelow(int parent, const std::string& name) {
    return zel::platform::UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// `parent`/`name` as root's directory of mode `mode`, made when missing.
zel::platform::UniqueFd RootDirectoryBelow(int parent, const std::string& name, mode_t mode, std::string* why) {
    // An existing entry is accepted here and judged below through the opened descriptor, so what
    // was checked is what gets used.
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
        *why = "\"" + name + "\" cannot be made: " + std::strerror(errno);
        return {};
    }
    zel::platform::UniqueFd directory = OpenDirectoryBelow(parent, name);
    struct stat status {};
    if (!directory.Valid() || ::fstat(directory.Get(), &status) != 0 || status.st_uid != 0 ||
        (status.st_mode & 022) != 0) {
        *why = "\"" + name + "\" is not a directory of root's that only root may change";
        return {};
    }
    return directory;
}

}  // namespace

std::string MountPointName(const std::string& label) {
    if (label.empty() || label == "." || label == "..") return "disk";
    std::string name = label;
    for (char& character : name) {
        // Unsigned, so that bytes of 0x80 and above (UTF-8 letters) are not taken for negative
        // values below 0x20. "a/b" becomes "a_b".
        const auto code = static_cast<unsigned char>(character);
        if (character == '/' || code < 0x20 || code == 0x7F) character = '_';
    }
    return name;
}

zel::result_t MountPoint::OpenRequested(const std::string& path, const VolumeOwner& owner,
                                        std::unique_ptr<MountPoint>* mountPoint, std::string* why) {
    // "/mnt/disk" splits into "/mnt" and "disk", and "/disk" into "/" and "disk". A trailing slash
    // leaves an empty name and is refused.
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (path.empty() || path.front() != '/' || name.empty() || name == "." || name == "..") {
        *why = "\"" + path + "\" is not an absolute path of a directory";
        return zel::eInvalidPathName;
    }
    const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
    zel::platform::UniqueFd parent(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.Valid()) {
        *why = "\"" + parentPath + "\" cannot be reached: " + std::strerror(errno);
        return errno == EACCES ? zel::eAccessDenied : zel::ePathNotFound;
    }
    zel::platform::UniqueFd directory = OpenDirectoryBelow(parent.Get(), name);
    if (!directory.Valid()) {
        const int error = errno;
        *why = "\"" + path + "\" is not a directory that can be opened: " + std::strerror(error);
        return error == ENOENT ? zel::ePathNotFound : zel::eAccessDenied;
    }
    const int opened = directory.Get();
    // Built before the checks, which use the raw descriptor it now owns. As it is not marked as
    // made here, the reset after a refusal closes both descriptors and leaves the user's directory
    // in place.
    mountPoint->reset(new MountPoint(std::move(parent), std::move(directory), name, false));
    struct stat status {};
    if (::fstat(opened, &status) != 0 || (owner.uid != 0 && status.st_uid != owner.uid)) {
        *why = "\"" + path + "\" does not belong to the user who mounts the disk";
    } else if (IsMountRoot(opened)) {
        *why = "something is mounted on \"" + path + "\" already";
    } else if (!DirectoryEmpty(opened)) {
        *why = "\"" + path + "\" is not empty";
    } else {
        return zel::sOk;
    }
    mountPoint->reset();
    return zel::eAccessDenied;
}

zel::result_t MountPoint::CreateBelowMedia(const std::string& media, const VolumeOwner& owner,
                                           const std::string& label, std::unique_ptr<MountPoint>* mountPoint,
                                           std::string* why) {
    if (media.empty() || media.front() != '/') return zel::eInvalidPathName;
    if (::mkdir(media.c_str(), 0755) == 0) {
        ::chmod(media.c_str(), 0755);  // whatever the umask: every owner passes through
    } else if (errno != EEXIST) {
        *why = "\"" + media + "\" cannot be made: " + std::strerror(errno);
        return ResultFromErrno(errno, media);
    }
    zel::platform::UniqueFd mediaDirectory(::open(media.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!mediaDirectory.Valid()) return ResultFromErrno(errno, media);
    struct stat mediaStatus {};
    // An existing media directory is only checked, not changed: if others could write to it, they
    // could swap the user directories below it.
    if (::fstat(mediaDirectory.Get(), &mediaStatus) != 0 || mediaStatus.st_uid != ::geteuid() ||
        (mediaStatus.st_mode & 022) != 0) {
        *why = "\"" + media + "\" may be changed by another user";
        return zel::eAccessDenied;
    }
    zel::platform::UniqueFd userDirectory = RootDirectoryBelow(mediaDirectory.Get(), UserName(owner.uid), 0750, why);
    mediaDirectory.Reset();
    if (!userDirectory.Valid()) return zel::eAccessDenied;
    ::fchmod(userDirectory.Get(), 0750);
    // Root passes the 0750 mode anyway and needs no entry of its own.
    if (owner.uid != 0) {
        const auto accessList = AccessListLettingIn(owner.uid);
        if (::fsetxattr(userDirectory.Get(), "system.posix_acl_access", accessList.data(), accessList.size(), 0) != 0)
            ::fchown(userDirectory.Get(), 0, owner.gid);  // no access lists here: the owner's group instead
    }
    const std::string base = MountPointName(label);
    // Tries "disk", then "disk1" up to "disk99". mkdirat fails on an existing name, so two mounts
    // cannot end up sharing one directory.
    for (int attempt = 0; attempt < maximumNameAttempts; ++attempt) {
        const std::string name = attempt == 0 ? base : base + std::to_string(attempt);
        if (::mkdirat(userDirectory.Get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            *why = "\"" + name + "\" cannot be made: " + std::strerror(errno);
            return ResultFromErrno(errno);
        }
        zel::platform::UniqueFd directory = OpenDirectoryBelow(userDirectory.Get(), name);
        if (!directory.Valid()) {
            // Saved first, since the removal may change errno.
            const int error = errno;
            ::unlinkat(userDirectory.Get(), name.c_str(), AT_REMOVEDIR);
            return ResultFromErrno(error);
        }
        // Marked as made here, so the destructor removes it. The user directory's descriptor moves
        // along as the parent that the removal needs.
        mountPoint->reset(new MountPoint(std::move(userDirectory), std::move(directory), name, true));
        return zel::sOk;
    }
    *why = "every name for \"" + base + "\" is taken";
    return zel::eAlreadyExists;
}

zel::result_t MountPoint::OpenPrivate(const std::string& path, std::unique_ptr<MountPoint>* mountPoint) {
    std::string why;
    // The default owner has uid 0, which skips the ownership test; the path must still be
    // absolute, empty and not mounted on. The reason text is dropped, and only the result reaches
    // the caller.
    return OpenRequested(path, VolumeOwner{}, mountPoint, &why);
}

MountPoint::~MountPoint() {
    // Removes only an empty directory that is not a mount point; otherwise the call fails and the
    // directory stays.
    if (made_) ::unlinkat(parent_.Get(), name_.c_str(), AT_REMOVEDIR);
}

std::string MountPoint::Path() const {
    // The link follows renames, so this is the current path. readlink adds no terminator, hence
    // the explicit length; a failure gives an empty string.
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(directory_.Get());
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

std::string MountPoint::MountTarget() const {
    // Names the process by number because the mount helper is another process, for which "self"
    // would mean its own descriptors.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(directory_.Get());
}

// Goes through the parent, as the directory's own descriptor leads beneath the mount. "self" ties
// the path to calls made by this process.
std::string MountPoint::UnmountPath() const { return "/proc/self/fd/" + std::to_string(parent_.Get()) + "/" + name_; }

bool MountPoint::Empty() const { return DirectoryEmpty(directory_.Get()); }

bool MountPoint::Mounted() const { return IsMountRoot(parent_.Get(), name_.c_str(), AT_SYMLINK_NOFOLLOW); }

}  // namespace encryption::warden
