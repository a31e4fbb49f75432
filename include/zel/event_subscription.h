// The host's event subscription service (interface id 0xBFCC268F).
#pragma once

#include "zel/object.h"

namespace zel {

struct IEventSubscription : IObject {
    static constexpr iid_t iid = 0xBFCC268F;

    // Once subscribed, `listener` receives every call made on the events
    // broadcaster of `listenerIid` (the broadcaster is the locator's service
    // for that id); it must point at that listener interface. The service
    // holds no reference, so that a listener may unsubscribe when its own
    // count reaches zero; it must unsubscribe before it is destroyed.
    // Subscribing again for the same id changes nothing. Safe for concurrent use.
    virtual result_t Subscribe(IEvents* listener, iid_t listenerIid) = 0;
    // Stops delivery to `listener` (for every id it subscribed); eNotFound if
    // it was not subscribed. When this returns no call to the listener runs on
    // another thread and none starts, so it may be destroyed; a call in
    // progress on the calling thread itself (a listener that unsubscribes
    // while it is being called) is not waited for.
    virtual result_t Unsubscribe(IEvents* listener) = 0;

protected:
    ~IEventSubscription() = default;
};

}  // namespace zel
