#include "mount_ledger.h"

#include <sys/stat.h>

namespace cryptodisk {

std::optional<MountLedger::FileKey> MountLedger::KeyOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileKey{status.st_dev, status.st_ino};
}

bool MountLedger::Record(const std::string& path, uid_t owner) {
    const std::optional<FileKey> key = KeyOf(path);
    if (!key) return false;
    std::scoped_lock guard(lock_);
    entries_[*key] = {path, owner};
    return true;
}

void MountLedger::Forget(const std::string& path) {
    const std::optional<FileKey> key = KeyOf(path);
    std::scoped_lock guard(lock_);
    if (key) {
        entries_.erase(*key);
        return;
    }
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->second.path == path) {
            entries_.erase(entry);
            return;
        }
    }
}

std::optional<uid_t> MountLedger::Owner(const std::string& path) const {
    const std::optional<FileKey> key = KeyOf(path);
    if (!key) return std::nullopt;
    std::scoped_lock guard(lock_);
    const auto found = entries_.find(*key);
    if (found == entries_.end()) return std::nullopt;
    return found->second.owner;
}

std::vector<std::string> MountLedger::Paths() const {
    std::scoped_lock guard(lock_);
    std::vector<std::string> paths;
    for (const auto& [key, entry] : entries_) paths.push_back(entry.path);
    return paths;
}

}  // namespace cryptodisk
