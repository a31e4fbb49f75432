// MountLedger: the volumes this daemon mounted, with the user who mounted
// each. Only that user (or root) may unmount or format it, and the daemon
// unmounts them all when it stops. A volume is known by its container file
// as the driver-side service opened it for the mount (device and inode of
// the open descriptor), never by a path resolved again afterwards: a link
// swapped after the mount cannot carry the ownership to another file. A
// mounted container without an entry is root's alone. Safe for concurrent
// use.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encryption/driver/volume.h"

namespace cryptodisk {

using encryption::driver::VolumeContainer;

class MountLedger final {
public:
    struct Entry {
        VolumeContainer container;
        char16_t letter = 0;
        uid_t owner = 0;
        std::string path;  // as given when it was mounted
    };

    void Record(const Entry& entry);
    std::optional<uid_t> Owner(const VolumeContainer& container) const;
    // Drops every entry for which `stillMounted` answers false.
    void Prune(const std::function<bool(const Entry&)>& stillMounted);
    void Forget(const VolumeContainer& container);
    std::vector<Entry> Entries() const;

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    static Key KeyOf(const VolumeContainer& container) { return {container.device, container.inode}; }

    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
};

}  // namespace cryptodisk
