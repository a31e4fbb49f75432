/*
 * Subscribes a listener through the host's event subscription service, throwing with the
 * listener's interface id at the first step that fails.
 */
#include "frame/events_subscription.h"

#include "frame/check.h"
#include "frame/object.h"

namespace encryption::file_encryption::common {

void SubscribeForEvents(zel::IServiceLocator* locator, zel::IEvents* listener, zel::iid_t listenerIid,
                        zel::Ref<zel::IEventSubscription>& subscription) {
    const zel::trace::Iid listenerId{listenerIid};
    if (!listener) {
        zel::ThrowCheckResultFailed("events_subscription", 32, zel::eInvalidArgument, ZEL_FUNCTION,
                                    "No events listener was specified with ", listenerId);
    }
    // The service stays in a local reference until Subscribe succeeds, so a throw releases it and
    // leaves the caller's subscription as it was.
    zel::Ref<zel::IEventSubscription> service;
    // A null locator also ends up here, since QueryService answers it with eInvalidArgument.
    if (const zel::result_t result = zel::QueryService(locator, service); zel::Failed(result)) {
        zel::ThrowCheckResultFailed("events_subscription", 35, result, ZEL_FUNCTION,
                                    "Failed to get events subscription for with ", listenerId);
    }
    if (const zel::result_t result = service->Subscribe(listener, listenerIid); zel::Failed(result)) {
        zel::ThrowCheckResultFailed("events_subscription", 37, result, ZEL_FUNCTION,
                                    "Failed to subscribe for events with ", listenerId);
    }
    subscription = std::move(service);
}

}  // namespace encryption::file_encryption::common
