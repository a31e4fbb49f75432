// Subscribing a listener with the host's event subscription service.
#pragma once

#include "frame/exceptions.h"
#include "zel/event_subscription.h"
#include "zel/object.h"
#include "zel/ref.h"
#include "zel/service_locator.h"

namespace encryption::file_encryption::common {

// Subscribes `listener` for the events of `listenerIid` and stores the
// service object in `subscription` (the handle to Unsubscribe with later).
// Throws zel::CheckResultFailedException: 0x80000046 for a null listener
// (the subscription is left unchanged), the locator's code when the service
// is refused, the service's code when Subscribe fails.
void SubscribeForEvents(zel::IServiceLocator* locator, zel::IEvents* listener, zel::iid_t listenerIid,
                        zel::Ref<zel::IEventSubscription>& subscription);

// For one listener interface type (Listener::iid).
template <class Listener>
void SubscribeForEvents(zel::IServiceLocator* locator, Listener* listener,
                        zel::Ref<zel::IEventSubscription>& subscription) {
    SubscribeForEvents(locator, static_cast<zel::IEvents*>(listener), Listener::iid, subscription);
}

}  // namespace encryption::file_encryption::common
