// The host's event subscription service (interface id 0xBFCC268F).
#pragma once

#include "zel/object.h"

namespace zel {

struct IEventSubscription : IObject {
    static constexpr iid_t iid = 0xBFCC268F;

    // Once subscribed, `listener` receives every call made on the events
    // broadcaster of `listenerIid` (the broadcaster is the locator's service
    // for that id). The service holds a reference until Unsubscribe.
    // Safe for concurrent use.
    virtual result_t Subscribe(IEvents* listener, iid_t listenerIid) = 0;
    // Stops delivery to `listener` (for every id it subscribed). A call in
    // progress on another thread may still be running when this returns.
    virtual result_t Unsubscribe(IEvents* listener) = 0;

protected:
    ~IEventSubscription() = default;
};

}  // namespace zel
