// A cache of a volume's plain contents kept outside the volume: the kernel's
// page cache of a device file that serves the volume with write-back caching.
// Readers and writers that reach the volume directly stay in step with it
// through CoherentVolume.
//
// Safe for concurrent use. Never call it while holding a lock that serving
// the cache's own requests takes: writing back waits for those requests.
#pragma once

#include <cstdint>

#include "zel/result.h"

namespace encryption::warden {

class VolumeCache {
public:
    virtual ~VolumeCache() = default;
    VolumeCache() = default;
    VolumeCache(const VolumeCache&) = delete;
    VolumeCache& operator=(const VolumeCache&) = delete;

    // Writes what the cache holds changed in the byte range back to the
    // volume, waits until it is there, and drops the range from the cache,
    // so that the next use reads the volume again. `length` 0 is the whole
    // volume. sOk when the cache is gone.
    virtual zel::result_t WriteBackAndDrop(std::uint64_t offset, std::uint64_t length) = 0;
};

}  // namespace encryption::warden
