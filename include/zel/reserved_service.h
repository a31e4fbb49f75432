// A host service (interface id 0x13C3D4EF) that every disk object obtains at
// construction and holds for its life without calling it. It has no
// operations of its own; holding it keeps the host's part behind it alive.
#pragma once

#include "zel/object.h"

namespace zel {

struct IReservedService : IObject {
    static constexpr iid_t iid = 0x13C3D4EF;

protected:
    ~IReservedService() = default;
};

}  // namespace zel
