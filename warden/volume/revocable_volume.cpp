/*
 * Forwards operations to the inner volume until Revoke. They go through Run, which holds the lock
 * shared, so they can overlap, while Revoke takes it exclusively.
 */
#include "warden/volume/revocable_volume.h"

#include <mutex>

namespace encryption::warden {

template <class Operation>
zel::result_t RevocableVolume::Run(Operation operation) {
    std::shared_lock revokeGuard(revokeLock_);
    // The lock stays held until the operation returns, so none is still running once Revoke has
    // returned.
    if (revoked_) return zel::eNotReady;
    return operation(*inner_);
}

zel::result_t RevocableVolume::Read(std::uint64_t offset, std::span<unsigned char> buffer) {
    return Run([&](Volume& volume) { return volume.Read(offset, buffer); });
}

zel::result_t RevocableVolume::Write(std::uint64_t offset, std::span<const unsigned char> data) {
    return Run([&](Volume& volume) { return volume.Write(offset, data); });
}

zel::result_t RevocableVolume::Flush() {
    return Run([](Volume& volume) { return volume.Flush(); });
}

zel::result_t RevocableVolume::FindUnallocated(std::vector<FileRange>* ranges) {
    return Run([&](Volume& volume) { return volume.FindUnallocated(ranges); });
}

zel::result_t RevocableVolume::Deallocate(const FileRange& range) {
    return Run([&](Volume& volume) { return volume.Deallocate(range); });
}

void RevocableVolume::Revoke() {
    // Must not be reached from inside an operation, which would wait for its own shared lock.
    std::unique_lock revokeGuard(revokeLock_);
    revoked_ = true;
}

}  // namespace encryption::warden
