/*
 * Keeps one entry per container in a map, and each operation holds the same lock from start to
 * end.
 */
#include "mount_ledger.h"

namespace cryptodisk {

void MountLedger::Record(const Entry& entry) {
    std::scoped_lock guard(lock_);
    // Recording a container again replaces its whole entry, owner included.
    entries_[KeyOf(entry.container)] = entry;
}

std::optional<uid_t> MountLedger::Owner(const VolumeContainer& container) const {
    std::scoped_lock guard(lock_);
    const auto found = entries_.find(KeyOf(container));
    if (found == entries_.end()) return std::nullopt;
    return found->second.owner;
}

void MountLedger::Prune(const std::function<bool(const Entry&)>& stillMounted) {
    std::scoped_lock guard(lock_);
    // The callback runs with the lock held and the mutex is not recursive, so stillMounted must
    // not call back into this ledger.
    std::erase_if(entries_, [&](const auto& item) { return !stillMounted(item.second); });
}

void MountLedger::Forget(const VolumeContainer& container) {
    std::scoped_lock guard(lock_);
    entries_.erase(KeyOf(container));
}

std::vector<MountLedger::Entry> MountLedger::Entries() const {
    std::scoped_lock guard(lock_);
    std::vector<Entry> entries;
    for (const auto& [key, entry] : entries_) entries.push_back(entry);
    return entries;
}

}  // namespace cryptodisk
