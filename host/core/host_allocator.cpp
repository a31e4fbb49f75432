#include "host/host_allocator.h"

#include <cstdlib>
#include <new>

namespace zel::host {
namespace {

// Every block starts with its size, padded so that the caller's part keeps
// the heap's alignment.
constexpr std::size_t headerSize = alignof(std::max_align_t);
static_assert(headerSize >= sizeof(std::size_t));

}  // namespace

void* HostAllocator::Allocate(std::size_t size) {
    if (failAllocations_.load() || size > static_cast<std::size_t>(-1) - headerSize) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(headerSize + size));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    liveBytes_ += size;
    ++liveAllocations_;
    return block + headerSize;
}

void HostAllocator::Free(void* memory) {
    if (!memory) return;
    auto* block = static_cast<unsigned char*>(memory) - headerSize;
    liveBytes_ -= *reinterpret_cast<std::size_t*>(block);
    --liveAllocations_;
    std::free(block);
}

}  // namespace zel::host
