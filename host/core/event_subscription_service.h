// The event subscription service (0xBFCC268F) over the host's listeners.
#pragma once

#include <memory>

#include "host/event_listeners.h"
#include "host/host_object.h"
#include "zel/event_subscription.h"

namespace zel::host {

// A thin front over the shared EventListeners, which holds the subscriptions. Broadcasters built
// on the same list therefore see each change made here, and Unsubscribe may block until calls on
// other threads have ended.
class EventSubscriptionService final : public HostObject<IEventSubscription> {
public:
    explicit EventSubscriptionService(std::shared_ptr<EventListeners> listeners) : listeners_(std::move(listeners)) {}

    result_t Subscribe(IEvents* listener, iid_t listenerIid) override {
        return listeners_->Subscribe(listener, listenerIid);
    }
    result_t Unsubscribe(IEvents* listener) override { return listeners_->Unsubscribe(listener); }

private:
    const std::shared_ptr<EventListeners> listeners_;
};

}  // namespace zel::host
