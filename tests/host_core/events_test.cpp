/*
 * Checks how crypto disk events travel from the broadcaster service to the listeners registered
 * with the subscription service of the same host. A call on the broadcaster runs the matching
 * method of the subscribed listeners before it returns, so the tests read what was heard straight
 * afterwards. The later tests use a hook inside the listener to unsubscribe, block or publish
 * again in the middle of a call, which pins the locking rules. Listeners are not kept alive by
 * their subscription and so have to be unsubscribed before they go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "host/host_object.h"
#include "host_fixture.h"
#include "zel/event_subscription.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;
using zel::Ref;

// Turns each event into one line of text with its kind, operation number, path and a value, so a
// whole sequence can be compared at once. A cancellation has no value and records 0.
class RecordingListener final : public zel::host::HostObject<ICryptoDiskManagerEvents> {
public:
    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) override {
        return Note("failed", record->operation, record->path, static_cast<std::uint32_t>(record->result));
    }
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) override {
        return Note("finished", record->operation, record->path, static_cast<std::uint32_t>(record->result));
    }
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) override {
        return Note("cancelled", record->operation, record->path, 0);
    }
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress* record) override {
        return Note("progress", record->operation, record->path, record->percent);
    }

    std::vector<std::string> Heard() {
        // Returns a copy made under the lock, since a publisher thread may be adding lines.
        std::lock_guard guard(lock_);
        return heard_;
    }
    // Runs inside each event call, after the line is recorded. Set it before publishing, because
    // it is read without the lock.
    std::function<void()> duringCall;

private:
    zel::result_t Note(const char* what, operation_type operation, const zel::string16_t& path, std::uint32_t value) {
        {
            // The inner block releases the lock before the hook runs. A hook that publishes again
            // re-enters this method on the same thread, and std::mutex may not be locked twice by
            // one thread.
            std::lock_guard guard(lock_);
            heard_.push_back(std::string(what) + " " + std::to_string(static_cast<int>(operation)) + " " +
                             std::string(path.begin(), path.end()) + " " + std::to_string(value));
        }
        if (duringCall) duringCall();
        return zel::sOk;
    }

    std::mutex lock_;
    std::vector<std::string> heard_;
};

class EventsTest : public HostTest {
protected:
    // Both services come from the base fixture's host and are released before it, as derived
    // members are destroyed first.
    Ref<zel::IEventSubscription> subscription_ = host_->Service<zel::IEventSubscription>();
    Ref<ICryptoDiskManagerEvents> broadcaster_ = host_->Service<ICryptoDiskManagerEvents>();

    void Subscribe(RecordingListener& listener) {
        // Subscribing and unsubscribing convert the listener to the same interface, so both calls
        // pass the same pointer.
        ASSERT_EQ(subscription_->Subscribe(static_cast<ICryptoDiskManagerEvents*>(&listener), 0x59CD7725), zel::sOk);
    }
    zel::result_t Unsubscribe(RecordingListener& listener) {
        return subscription_->Unsubscribe(static_cast<ICryptoDiskManagerEvents*>(&listener));
    }
    void Finish(operation_type operation) {
        // The record lives on this stack frame, so a listener must copy whatever it wants to keep
        // after the call.
        const CryptoDiskOperationResult record{operation, u"Z:\\v.cd", zel::sOk};
        broadcaster_->OnCryptoDiskOperationFinished(&record);
    }
};

TEST_F(EventsTest, EveryCallReachesEverySubscribedListenerWithItsRecord) {
    auto first = zel::host::MakeHostObject<RecordingListener>();
    auto second = zel::host::MakeHostObject<RecordingListener>();
    auto unsubscribed = zel::host::MakeHostObject<RecordingListener>();
    Subscribe(*first);
    Subscribe(*second);
    Subscribe(*second);  // a second subscription changes nothing
    Subscribe(*unsubscribed);
    ASSERT_EQ(Unsubscribe(*unsubscribed), zel::sOk);

    const CryptoDiskOperationResult failed{operation_type::Mount, u"Z:\\a.cd", static_cast<zel::result_t>(0xAF160002)};
    const CryptoDiskOperationCancellation cancelled{operation_type::Format, u"Z:\\b.cd"};
    const CryptoDiskOperationProgress progress{operation_type::ConvertLegacyCryptoDisk, u"Z:\\c.cd", 50};
    broadcaster_->OnCryptoDiskOperationFailed(&failed);
    broadcaster_->OnCryptoDiskOperationCancelled(&cancelled);
    broadcaster_->OnCryptoDiskOperationProgress(&progress);
    Finish(operation_type::Unmount);

    // The failure code appears as an unsigned decimal: 0xAF160002 is 2937454594. The order is the
    // order of publishing.
    const std::vector<std::string> expected = {"failed 2 Z:\\a.cd 2937454594", "cancelled 4 Z:\\b.cd 0",
                                               "progress 6 Z:\\c.cd 50", "finished 3 Z:\\v.cd 0"};
    EXPECT_EQ(first->Heard(), expected);
    EXPECT_EQ(second->Heard(), expected);
    EXPECT_TRUE(unsubscribed->Heard().empty());
    // Subscribing twice needs only one removal.
    Unsubscribe(*first);
    Unsubscribe(*second);
}

TEST_F(EventsTest, SubscriptionHoldsNoReferenceAndRefusesBadArguments) {
    auto listener = zel::host::MakeHostObject<RecordingListener>();
    Subscribe(*listener);
    EXPECT_EQ(listener->AddRef(), 2u);  // only ours and this one
    listener->Release();
    EXPECT_EQ(subscription_->Subscribe(nullptr, 0x59CD7725), zel::eInvalidArgument);
    ASSERT_EQ(Unsubscribe(*listener), zel::sOk);
    // A listener that is no longer subscribed is reported, not ignored.
    EXPECT_EQ(Unsubscribe(*listener), zel::eNotFound);
    EXPECT_EQ(broadcaster_->OnCryptoDiskOperationFinished(nullptr), zel::eInvalidArgument);
}

TEST_F(EventsTest, ListenerMayUnsubscribeItselfDuringACall) {
    auto listener = zel::host::MakeHostObject<RecordingListener>();
    auto other = zel::host::MakeHostObject<RecordingListener>();
    Subscribe(*listener);
    Subscribe(*other);
    // Unsubscribing waits for running calls of the listener, but not for the one on its own
    // thread; otherwise it would wait for itself forever.
    listener->duringCall = [&] { EXPECT_EQ(Unsubscribe(*listener), zel::sOk); };
    Finish(operation_type::Create);
    Finish(operation_type::Delete);
    // Hears Create, the call it left from, and no longer Delete. Its departure during the round
    // does not cost the other listener an event.
    EXPECT_EQ(listener->Heard().size(), 1u);
    EXPECT_EQ(other->Heard().size(), 2u);
    Unsubscribe(*other);
}

TEST_F(EventsTest, UnsubscribeWaitsForTheListenersCallOnAnotherThread) {
    auto listener = zel::host::MakeHostObject<RecordingListener>();
    Subscribe(*listener);
    // The first promise tells the test that the listener is inside its call, and the second keeps
    // it there until the test lets go.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    listener->duringCall = [&] {
        entered.set_value();
        released.wait();
    };
    std::thread publisher([&] { Finish(operation_type::Mount); });
    // Without this wait the unsubscriber could run before the call began and would have nothing to
    // wait for.
    entered.get_future().wait();

    std::atomic<bool> unsubscribed{false};
    std::thread unsubscriber([&] {
        Unsubscribe(*listener);
        unsubscribed = true;
    });
    // Gives the unsubscriber time to return too early. If that thread starts late, the check below
    // still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unsubscribed.load());  // the listener is still being called
    // Must come before the joins: the publisher waits for it directly, and the unsubscriber waits
    // for the publisher's call.
    release.set_value();
    unsubscriber.join();
    publisher.join();
    EXPECT_TRUE(unsubscribed.load());
}

TEST_F(EventsTest, PublishingHoldsNoLockDuringTheCall) {
    auto listener = zel::host::MakeHostObject<RecordingListener>();
    auto late = zel::host::MakeHostObject<RecordingListener>();
    Subscribe(*listener);
    // A listener that publishes and subscribes from inside a call would deadlock on a held lock.
    bool nested = false;
    listener->duringCall = [&] {
        // Only the first call goes on; the nested event returns here, which stops endless
        // recursion.
        if (std::exchange(nested, true)) return;
        Subscribe(*late);
        Finish(operation_type::Format);
    };
    Finish(operation_type::Mount);
    // The listener hears Mount and the nested Format. The late one joined after the Mount round
    // had begun, so it hears Format alone.
    EXPECT_EQ(listener->Heard().size(), 2u);
    EXPECT_EQ(late->Heard().size(), 1u);
    Unsubscribe(*listener);
    Unsubscribe(*late);
}

}  // namespace
