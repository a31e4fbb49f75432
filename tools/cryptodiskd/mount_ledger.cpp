#include "mount_ledger.h"

namespace cryptodisk {

void MountLedger::Record(const std::string& path, uid_t owner) {
    std::scoped_lock guard(lock_);
    owners_[path] = owner;
}

void MountLedger::Forget(const std::string& path) {
    std::scoped_lock guard(lock_);
    owners_.erase(path);
}

std::optional<uid_t> MountLedger::Owner(const std::string& path) const {
    std::scoped_lock guard(lock_);
    const auto found = owners_.find(path);
    if (found == owners_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> MountLedger::Paths() const {
    std::scoped_lock guard(lock_);
    std::vector<std::string> paths;
    for (const auto& [path, owner] : owners_) paths.push_back(path);
    return paths;
}

}  // namespace cryptodisk
