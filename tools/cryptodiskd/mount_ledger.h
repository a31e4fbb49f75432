// MountLedger: the volumes this daemon mounted, with the user who mounted
// each. Only that user (or root) may unmount or format it, and the daemon
// unmounts them all when it stops. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cryptodisk {

class MountLedger final {
public:
    void Record(const std::string& path, uid_t owner);
    void Forget(const std::string& path);
    std::optional<uid_t> Owner(const std::string& path) const;
    std::vector<std::string> Paths() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, uid_t> owners_;
};

}  // namespace cryptodisk
