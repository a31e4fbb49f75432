// The warden's own directories for one backend instance:
//
//   <base>/                 shared by the warden instances of this user (0700)
//   <base>/<pid>-<n>/       one instance (0700), held by `lock` (flock)
//     lock
//     devices/              one FUSE mount per volume, holding its block device
//     devices/<letter>-<uid>/   the volume under <letter>, owned by user <uid>
//     roots/                mount points of a warden that cannot use the media directory
//     roots/<letter>/
//     <letter>.log          output of the mount helper for that volume
//     <letter>.made         the mount point made for that volume's file system (below the media directory)
//
// Nothing here is open to other users; the mount table shows the names, and
// that is how every process finds the volumes of every warden (MountedDisk).
//
// An instance whose lock nobody holds was left by a process that ended
// without cleaning up; Create unmounts whatever is still mounted below it or
// from its block devices (lazily), removes the mount points it made, and
// removes it. An instance whose process was killed while a thread of it
// waited for one of its own devices cannot end by itself; Create cuts those
// devices' connections first. Nothing here follows a symbolic link, and removal
// only takes empty directories and the warden's own files, so a volume that
// could not be unmounted never loses a file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "warden/util/warden_log.h"
#include "zel/result.h"
#include "zel_platform/unique_fd.h"

namespace encryption::warden {

class RuntimeDirectory final {
public:
    // `base` must be absolute and consist of letters, digits and "/._-" (the
    // paths below it reach mount option strings). Fails with
    // eInvalidPathName for another base, eAccessDenied when the base exists
    // but belongs to another user, is not a directory or is open to others.
    static zel::result_t Create(const std::string& base, const WardenLog& log,
                                std::unique_ptr<RuntimeDirectory>* directory);
    // The base a warden of this user uses when none is configured.
    static std::string DefaultBase();
    // The same for `user` with XDG_RUNTIME_DIR set to `runtimeDirectory`
    // (null when unset).
    static std::string DefaultBaseFor(uid_t user, const char* runtimeDirectory);

    ~RuntimeDirectory();
    RuntimeDirectory(const RuntimeDirectory&) = delete;
    RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;

    // Creates (empty) the per-letter directories; `letter` is A to Z, `owner`
    // the user the volume belongs to.
    zel::result_t MakeVolumeDirectories(char letter, uid_t owner);
    void RemoveVolumeDirectories(char letter, uid_t owner);
    std::string DeviceDirectory(char letter, uid_t owner) const;
    std::string RootDirectory(char letter) const;
    std::string LogPath(char letter) const;
    // Notes that the file system of the volume under `letter` is mounted on
    // `mountPoint`, a directory made for it, so that the cleanup of an
    // instance whose process died removes it too.
    void RecordMadeMountPoint(char letter, const std::string& mountPoint);
    const std::string& Path() const { return path_; }

    // Unmounts and removes every instance below `base` whose lock is free.
    static void CleanStale(const std::string& base, const WardenLog& log);

private:
    RuntimeDirectory(std::string path, zel::platform::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    static void RemoveInstance(const std::string& path, const WardenLog& log);
    std::string MadeMountPointRecord(char letter) const;

    const std::string path_;
    const zel::platform::UniqueFd lock_;
};

}  // namespace encryption::warden
