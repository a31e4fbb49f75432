/*
 * Keeps the open disks under numbered handles, with one mutex guarding both the map and the
 * counter in Add, Find and Remove.
 */
#include "legacy_disk_table.h"

#include "format/legacy_disk_error.h"

namespace encryption::legacy_disk {
LegacyDiskTable& LegacyDiskTable::Instance() {
    static LegacyDiskTable table;
    return table;
}

std::uint32_t LegacyDiskTable::Add(std::shared_ptr<LegacyDisk> disk) {
    const std::lock_guard guard(lock_);
    // The counter can wrap: after 0xFFFFFFFF comes 0, which is skipped, then 1, or 2 if 1 is still
    // open.
    do {
        ++lastHandle_;
    } while (lastHandle_ == 0 || disks_.contains(lastHandle_));
    disks_.emplace(lastHandle_, std::move(disk));
    return lastHandle_;
}

std::shared_ptr<LegacyDisk> LegacyDiskTable::Find(std::uint32_t handle) const {
    const std::lock_guard guard(lock_);
    const auto found = disks_.find(handle);
    if (found == disks_.end()) throw LegacyDiskError(errorInvalidHandle, "Unknown disk handle");
    return found->second;
}

void LegacyDiskTable::Remove(std::uint32_t handle) {
    // Declared before the guard so that it is destroyed after the unlock; if it is the last
    // reference, the disk closes without holding up other callers.
    std::shared_ptr<LegacyDisk> closing;
    const std::lock_guard guard(lock_);
    const auto found = disks_.find(handle);
    if (found == disks_.end()) throw LegacyDiskError(errorInvalidHandle, "Unknown disk handle");
    closing = std::move(found->second);
    disks_.erase(found);
}

}  // namespace encryption::legacy_disk
