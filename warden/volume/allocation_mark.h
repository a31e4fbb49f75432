// Which ranges of a volume held no storage at one moment, so that the storage
// that writes took since can be given back when those writes count for
// nothing: a format that failed part way, for lack of space or otherwise,
// leaves a volume without a file system, and the blocks it allocated in a
// sparse container would keep the host's file system full for no data.
//
// Only what was unallocated at the mark is freed again, so the container
// returns to the allocation it had then and no block that held data before
// is touched.
#pragma once

#include <vector>

#include "warden/volume/volume.h"

namespace encryption::warden {

class AllocationMark final {
public:
    static zel::result_t Take(Volume& volume, AllocationMark* mark);

    // Frees the ranges that were unallocated at the mark (what was written
    // there since reads as never written again) and syncs.
    zel::result_t GiveBack(Volume& volume) const;

private:
    std::vector<FileRange> unallocated_;
};

}  // namespace encryption::warden
