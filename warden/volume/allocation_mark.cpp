#include "warden/volume/allocation_mark.h"

namespace encryption::warden {

zel::result_t AllocationMark::Take(Volume& volume, AllocationMark* mark) {
    return volume.FindUnallocated(&mark->unallocated_);
}

zel::result_t AllocationMark::GiveBack(Volume& volume) const {
    zel::result_t outcome = zel::sOk;
    for (const FileRange& range : unallocated_) {
        // One range that cannot be freed does not keep the others.
        if (const zel::result_t status = volume.Deallocate(range); zel::Failed(status) && zel::Succeeded(outcome))
            outcome = status;
    }
    const zel::result_t synced = volume.Flush();
    return zel::Failed(outcome) ? outcome : synced;
}

}  // namespace encryption::warden
