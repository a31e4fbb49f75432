// A view of a volume that bypasses a cache of it (the kernel's page cache of
// the volume's device file) and still agrees with it: the cached changes of a
// range are written back before the range is read or written here, and the
// range is dropped from the cache after a write here, so the cache never
// shows what the volume no longer holds. A direct write and a write through
// the cache to the same page at the same moment are not ordered.
//
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "warden/volume/volume.h"
#include "warden/volume/volume_cache.h"

namespace encryption::warden {

class CoherentVolume final : public Volume {
public:
    // `cache` names the cache at the time of a call (null: none).
    using CacheSource = std::function<std::shared_ptr<VolumeCache>()>;

    CoherentVolume(std::shared_ptr<Volume> inner, CacheSource cache)
        : inner_(std::move(inner)), cache_(std::move(cache)) {}

    std::uint64_t Size() const override { return inner_->Size(); }
    zel::result_t Read(std::uint64_t offset, std::span<unsigned char> buffer) override;
    zel::result_t Write(std::uint64_t offset, std::span<const unsigned char> data) override;
    zel::result_t Flush() override { return inner_->Flush(); }
    zel::result_t FindUnallocated(std::vector<FileRange>* ranges) override { return inner_->FindUnallocated(ranges); }
    zel::result_t Deallocate(const FileRange& range) override;

private:
    zel::result_t WriteBack(std::uint64_t offset, std::size_t length) const;

    const std::shared_ptr<Volume> inner_;
    const CacheSource cache_;
};

}  // namespace encryption::warden
