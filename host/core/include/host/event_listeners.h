// The listeners of one host, by listener interface id, and the delivery of
// calls to them.
//
// No reference is held on a listener (it unsubscribes when its own count
// reaches zero). A call is made only while the listener is subscribed, without
// any lock held, and Unsubscribe waits until the listener's calls on other
// threads have returned, so a listener may be destroyed once it returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zel/object.h"

namespace zel::host {

class EventListeners final {
public:
    result_t Subscribe(IEvents* listener, iid_t listenerIid);
    result_t Unsubscribe(IEvents* listener);

    // Calls `deliver` on the calling thread for every listener of the id that
    // is still subscribed when its turn comes.
    void Broadcast(iid_t listenerIid, const std::function<void(IEvents*)>& deliver);

private:
    struct Subscription {
        IEvents* listener;
        iid_t listenerIid;
    };
    struct CallInProgress {
        IEvents* listener;
        std::thread::id thread;
    };

    bool IsSubscribedUnsafe(IEvents* listener, iid_t listenerIid) const;
    bool HasCallOnOtherThreadUnsafe(IEvents* listener) const;
    void EndCall(IEvents* listener);

    std::mutex lock_;
    std::condition_variable callEnded_;
    std::vector<Subscription> subscriptions_;
    std::vector<CallInProgress> calls_;
};

}  // namespace zel::host
