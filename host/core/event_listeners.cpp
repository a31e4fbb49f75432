/*
 * Keeps the list of subscribed listeners and delivers events to them. Broadcast copies the
 * matching listeners, then calls each with the lock released, noting the call in calls_.
 * Unsubscribe removes a listener and waits on callEnded_ until other threads have left it, so its
 * owner may destroy it afterwards.
 */
#include "host/event_listeners.h"

#include <algorithm>

namespace zel::host {

result_t EventListeners::Subscribe(IEvents* listener, iid_t listenerIid) {
    if (!listener) return eInvalidArgument;
    std::lock_guard guard(lock_);
    // Subscribing the same pair twice leaves one entry, so an event is not delivered twice.
    if (!IsSubscribedUnsafe(listener, listenerIid)) subscriptions_.push_back({listener, listenerIid});
    return sOk;
}

result_t EventListeners::Unsubscribe(IEvents* listener) {
    if (!listener) return eInvalidArgument;
    std::unique_lock guard(lock_);
    const auto removed = std::erase_if(subscriptions_, [&](const Subscription& entry) { return entry.listener == listener; });
    if (removed == 0) return eNotFound;
    // Calls on this very thread are not waited for; a listener that unsubscribes from inside its
    // own callback would otherwise block forever.
    callEnded_.wait(guard, [&] { return !HasCallOnOtherThreadUnsafe(listener); });
    return sOk;
}

void EventListeners::Broadcast(iid_t listenerIid, const std::function<void(IEvents*)>& deliver) {
    std::vector<IEvents*> listeners;
    {
        std::lock_guard guard(lock_);
        for (const Subscription& entry : subscriptions_) {
            if (entry.listenerIid == listenerIid) listeners.push_back(entry.listener);
        }
    }
    for (IEvents* listener : listeners) {
        {
            std::lock_guard guard(lock_);
            // The listener may have unsubscribed since the copy was made. Checking and recording
            // the call under one lock leaves Unsubscribe no gap to miss it.
            if (!IsSubscribedUnsafe(listener, listenerIid)) continue;
            calls_.push_back({listener, std::this_thread::get_id()});
        }
        try {
            deliver(listener);
        } catch (...) {
            // A listener's failure is not the publisher's; the others still hear of it.
        }
        EndCall(listener);
    }
}

// The caller must hold lock_.
bool EventListeners::IsSubscribedUnsafe(IEvents* listener, iid_t listenerIid) const {
    return std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const Subscription& entry) {
        return entry.listener == listener && entry.listenerIid == listenerIid;
    });
}

bool EventListeners::HasCallOnOtherThreadUnsafe(IEvents* listener) const {
    const auto self = std::this_thread::get_id();
    return std::any_of(calls_.begin(), calls_.end(), [&](const CallInProgress& call) {
        return call.listener == listener && call.thread != self;
    });
}

void EventListeners::EndCall(IEvents* listener) {
    {
        std::lock_guard guard(lock_);
        const auto self = std::this_thread::get_id();
        const auto call = std::find_if(calls_.begin(), calls_.end(), [&](const CallInProgress& entry) {
            return entry.listener == listener && entry.thread == self;
        });
        // Erases one entry only, so an outer call by the same thread to the same listener stays
        // recorded.
        if (call != calls_.end()) calls_.erase(call);
    }
    callEnded_.notify_all();
}

}  // namespace zel::host
