// The host's service locator: every outside service a module uses comes from
// here, by interface id.
#pragma once

#include "zel/object.h"

namespace zel {

struct IServiceLocator : IObject {
    // Not named by the framework's callers; chosen by this host.
    static constexpr iid_t iid = 0x3C5A9E10;

    // On success (result >= 0) *service holds the interface `iid` with one
    // reference for the caller. `reserved` must be 0. The locator hands out one
    // instance of each service per host. Safe for concurrent use.
    virtual result_t GetService(iid_t iid, std::uint32_t reserved, void** service) = 0;

protected:
    ~IServiceLocator() = default;
};

}  // namespace zel
