// The host's allocator service (interface id 0x9CCA5603).
#pragma once

#include <cstddef>

#include "zel/object.h"

namespace zel {

struct IAllocator : IObject {
    static constexpr iid_t iid = 0x9CCA5603;

    // Memory suitably aligned for any object of that size, or null when none
    // is left. Safe for concurrent use.
    virtual void* Allocate(std::size_t size) = 0;
    // Gives back memory from Allocate; null is ignored.
    virtual void Free(void* memory) = 0;

protected:
    ~IAllocator() = default;
};

}  // namespace zel
