// The process-wide table of open disks behind the module's 32-bit handles.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "legacy_disk.h"

namespace encryption::legacy_disk {

class LegacyDiskTable final {
public:
    static LegacyDiskTable& Instance();

    // A new handle, never 0. Safe for concurrent use.
    std::uint32_t Add(std::shared_ptr<LegacyDisk> disk);
    // The disk of a handle; throws LegacyDiskError(errorInvalidHandle) for an
    // unknown one. The disk stays alive for the caller even if closed meanwhile.
    std::shared_ptr<LegacyDisk> Find(std::uint32_t handle) const;
    // Throws errorInvalidHandle for an unknown handle.
    void Remove(std::uint32_t handle);

private:
    mutable std::mutex lock_;
    std::unordered_map<std::uint32_t, std::shared_ptr<LegacyDisk>> disks_;
    std::uint32_t lastHandle_ = 0;
};

}  // namespace encryption::legacy_disk
