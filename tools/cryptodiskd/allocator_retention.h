// The daemon lives long and its threads come and go: each mounted volume is
// served by threads of its own, each with FUSE and read buffers of about a
// megabyte. The C library's allocator would keep such buffers, once freed,
// in an arena of each thread that ever ran (after the first large block freed
// it raises the size from which it maps memory of its own), so the resident
// memory of the daemon would grow with every volume it served.
#pragma once

namespace cryptodisk {

// Hands every large block back to the kernel when it is freed, and keeps the
// arenas few. Best effort: an allocator that takes no such setting (a
// sanitizer's) keeps its own ways.
void BoundAllocatorRetention();

}  // namespace cryptodisk
