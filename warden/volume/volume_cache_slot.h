// Where the views of a volume find its cache, which comes and goes with a
// mount: a weak reference, so that a cache counts only while it lives.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>

#include "warden/volume/volume_cache.h"

namespace encryption::warden {

class VolumeCacheSlot final {
public:
    void Set(std::weak_ptr<VolumeCache> cache) {
        std::lock_guard slotGuard(lock_);
        cache_ = std::move(cache);
    }
    std::shared_ptr<VolumeCache> Get() const {
        std::lock_guard slotGuard(lock_);
        return cache_.lock();
    }

private:
    mutable std::mutex lock_;
    std::weak_ptr<VolumeCache> cache_;
};

}  // namespace encryption::warden
