// The warden's own directories for one backend instance:
//
//   <base>/                 shared by the warden instances of this machine (0711)
//   <base>/<pid>-<n>/       one instance (0711), held by `lock` (flock)
//     lock
//     devices/              private (0700): one FUSE mount per volume, holding its block device
//     devices/<letter>/
//     roots/                the mount points of the volumes' file systems
//     roots/<letter>/
//     <letter>.log          output of the mount helper for that volume
//
// An instance whose lock nobody holds was left by a process that ended
// without cleaning up; Create unmounts whatever is still mounted below it
// (lazily) and removes it. Nothing here follows a symbolic link, and removal
// only takes empty directories and the warden's own files, so a volume that
// could not be unmounted never loses a file.
#pragma once

#include <memory>
#include <string>

#include "warden/util/warden_log.h"
#include "zel/result.h"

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

    ~RuntimeDirectory();
    RuntimeDirectory(const RuntimeDirectory&) = delete;
    RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;

    // Creates (empty) the per-letter directories; `letter` is A to Z.
    zel::result_t MakeVolumeDirectories(char letter);
    void RemoveVolumeDirectories(char letter);
    std::string DeviceDirectory(char letter) const;
    std::string RootDirectory(char letter) const;
    std::string LogPath(char letter) const;
    const std::string& Path() const { return path_; }

    // Unmounts and removes every instance below `base` whose lock is free.
    static void CleanStale(const std::string& base, const WardenLog& log);

private:
    RuntimeDirectory(std::string path, int lockDescriptor) : path_(std::move(path)), lock_(lockDescriptor) {}
    static void RemoveInstance(const std::string& path, const WardenLog& log);

    const std::string path_;
    const int lock_;
};

}  // namespace encryption::warden
