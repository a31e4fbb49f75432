#include "allocator_retention.h"

#include <malloc.h>

namespace cryptodisk {

namespace {

// The C library's own starting value; setting it keeps it from rising.
constexpr int largeBlockBytes = 128 * 1024;
// Enough that the servers of a few volumes seldom wait for one another.
constexpr int arenas = 4;

}  // namespace

void BoundAllocatorRetention() {
    ::mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
    ::mallopt(M_ARENA_MAX, arenas);
}

}  // namespace cryptodisk
