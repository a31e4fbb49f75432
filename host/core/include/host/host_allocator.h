// The host's allocator service: the process heap with an account of the
// bytes handed out and not yet given back.
#pragma once

#include <atomic>
#include <cstddef>

#include "host/host_object.h"
#include "zel/allocator.h"

namespace zel::host {

class HostAllocator final : public HostObject<IAllocator> {
public:
    void* Allocate(std::size_t size) override;
    void Free(void* memory) override;

    // Bytes allocated and not freed. Safe for concurrent use.
    std::size_t LiveBytes() const { return liveBytes_.load(); }
    std::size_t LiveAllocations() const { return liveAllocations_.load(); }

    // Test seam: while set, every Allocate answers null.
    void FailAllocations(bool fail) { failAllocations_.store(fail); }

private:
    std::atomic<std::size_t> liveBytes_{0};
    std::atomic<std::size_t> liveAllocations_{0};
    std::atomic<bool> failAllocations_{false};
};

}  // namespace zel::host
