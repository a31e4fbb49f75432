#include "plain_copy_watch.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace zel::testing {
namespace {

std::atomic<bool> watching{false};
std::atomic<int> leftBehind{0};
// Static storage, so that a thread that frees memory while a watch ends never
// reads a freed marker.
unsigned char markerBytes[64];
std::size_t markerSize = 0;

void Inspect(void* memory, std::size_t size) noexcept {
    if (!memory || !watching.load() || markerSize == 0) return;
    const auto* begin = static_cast<const unsigned char*>(memory);
    if (std::search(begin, begin + size, markerBytes, markerBytes + markerSize) != begin + size) ++leftBehind;
}

}  // namespace

PlainCopyWatch::PlainCopyWatch(const std::vector<unsigned char>& marker) {
    markerSize = std::min(marker.size(), sizeof markerBytes);
    std::copy_n(marker.begin(), markerSize, markerBytes);
    leftBehind = 0;
    watching = true;
}

PlainCopyWatch::~PlainCopyWatch() {
    watching = false;
}

int PlainCopyWatch::LeftBehind() const { return leftBehind.load(); }

}  // namespace zel::testing

// Both forms of allocation go through malloc so that every block can be
// inspected before it is freed.
void* operator new(std::size_t size) {
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept {
    if (memory) zel::testing::Inspect(memory, malloc_usable_size(memory));
    std::free(memory);
}
void operator delete[](void* memory) noexcept { ::operator delete(memory); }
void operator delete(void* memory, std::size_t) noexcept { ::operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { ::operator delete(memory); }
