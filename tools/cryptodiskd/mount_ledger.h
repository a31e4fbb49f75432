// MountLedger: the volumes this daemon mounted, with the user who mounted
// each. Only that user (or root) may unmount or format it, and the daemon
// unmounts them all when it stops. A container is known by its file (device
// and inode), so no other spelling of its path (a symbolic link, "..")
// escapes the owner check. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cryptodisk {

class MountLedger final {
public:
    // False when the container cannot be examined (nothing is recorded).
    bool Record(const std::string& path, uid_t owner);
    void Forget(const std::string& path);
    std::optional<uid_t> Owner(const std::string& path) const;
    // The paths as given when they were mounted.
    std::vector<std::string> Paths() const;

private:
    using FileKey = std::pair<dev_t, ino_t>;
    struct Entry {
        std::string path;
        uid_t owner;
    };
    static std::optional<FileKey> KeyOf(const std::string& path);

    mutable std::mutex lock_;
    std::map<FileKey, Entry> entries_;
};

}  // namespace cryptodisk
