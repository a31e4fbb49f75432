#include "warden/volume/coherent_volume.h"

namespace encryption::warden {

zel::result_t CoherentVolume::WriteBack(std::uint64_t offset, std::size_t length) const {
    // An empty range would mean the whole volume to the cache.
    if (length == 0) return zel::sOk;
    const std::shared_ptr<VolumeCache> cache = cache_ ? cache_() : nullptr;
    return cache ? cache->WriteBackAndDrop(offset, length) : zel::sOk;
}

zel::result_t CoherentVolume::Read(std::uint64_t offset, std::span<unsigned char> buffer) {
    if (const zel::result_t status = WriteBack(offset, buffer.size()); zel::Failed(status)) return status;
    return inner_->Read(offset, buffer);
}

zel::result_t CoherentVolume::Write(std::uint64_t offset, std::span<const unsigned char> data) {
    // Cached changes of the same pages written back later would undo this write.
    if (const zel::result_t status = WriteBack(offset, data.size()); zel::Failed(status)) return status;
    const zel::result_t written = inner_->Write(offset, data);
    // A read through the cache meanwhile may have cached the old bytes.
    const zel::result_t dropped = WriteBack(offset, data.size());
    return zel::Failed(written) ? written : dropped;
}

zel::result_t CoherentVolume::Deallocate(const FileRange& range) {
    if (const zel::result_t status = WriteBack(range.offset, range.length); zel::Failed(status)) return status;
    const zel::result_t freed = inner_->Deallocate(range);
    const zel::result_t dropped = WriteBack(range.offset, range.length);
    return zel::Failed(freed) ? freed : dropped;
}

}  // namespace encryption::warden
