/*
 * Exercises SubscribeForEvents against a fake locator and a subscription service whose answer can
 * be set. On success the caller's reference must hold the service and the listener must have been
 * passed on with its interface id; on failure an exception carries the code and the caller's
 * earlier reference stays as it was.
 */
#include <gtest/gtest.h>

#include "fake_host.h"
#include "frame/events_subscription.h"
#include "frame/trace.h"

namespace {

using zel::testing::Counted;

// The id is checked as it reaches the service and again, in lower-case hex, in the failure
// messages, so a change here has to be repeated there. The protected destructor prevents deletion
// through the interface.
struct IListenerEvents : zel::IEvents {
    static constexpr zel::iid_t iid = 0x59CD7725;

protected:
    ~IListenerEvents() = default;
};

class Listener final : public Counted<IListenerEvents> {};

class Subscription final : public Counted<zel::IEventSubscription> {
public:
    // Records the arguments before returning the preset answer, so they can be checked even when
    // the subscription is refused.
    zel::result_t Subscribe(zel::IEvents* listener, zel::iid_t listenerIid) override {
        subscribed = listener;
        subscribedIid = listenerIid;
        return answer;
    }
    zel::result_t Unsubscribe(zel::IEvents*) override { return zel::sOk; }

    zel::result_t answer = zel::sOk;
    zel::IEvents* subscribed = nullptr;
    zel::iid_t subscribedIid = 0;
};

using encryption::file_encryption::common::SubscribeForEvents;

TEST(SubscribeForEvents, SubscribesAndKeepsTheService) {
    zel::testing::FakeLocator locator;
    Subscription service;
    locator.Offer(zel::IEventSubscription::iid, &service);
    Listener listener;
    zel::Ref<zel::IEventSubscription> subscription;
    // The listener goes in as its own interface type, from which the id is taken, but the service
    // receives it as the base IEvents. The checks below cast before comparing for that reason.
    SubscribeForEvents(&locator, static_cast<IListenerEvents*>(&listener), subscription);
    EXPECT_EQ(subscription.Get(), static_cast<zel::IEventSubscription*>(&service));
    EXPECT_EQ(service.subscribed, static_cast<zel::IEvents*>(&listener));
    EXPECT_EQ(service.subscribedIid, 0x59CD7725u);
}

// The line field is the position that the exception reports inside events_subscription, so moving
// the checks in that source means updating the numbers in the table.
struct FailureCase {
    const char* name;
    bool withListener;
    bool serviceRefused;
    zel::result_t subscribeAnswer;
    zel::result_t expected;
    std::uint32_t line;
    const char* message;
};

TEST(SubscribeForEvents, FailuresThrowWithTheirCodeAndLeaveTheSubscription) {
    const FailureCase cases[] = {
        {"no listener", false, false, zel::sOk, zel::eInvalidArgument, 32,
         "No events listener was specified with {iid:0x59cd7725}"},
        {"no service", true, true, zel::sOk, zel::eNotFound, 35,
         "Failed to get events subscription for with {iid:0x59cd7725}"},
        {"subscribe failed", true, false, zel::eAccessDenied, zel::eAccessDenied, 37,
         "Failed to subscribe for events with {iid:0x59cd7725}"},
    };
    for (const FailureCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        zel::testing::FakeLocator locator;
        Subscription service;
        service.answer = testCase.subscribeAnswer;
        locator.Offer(zel::IEventSubscription::iid, &service);
        // The service has already been offered, so the refusal has to take precedence over the
        // offer for the same id.
        if (testCase.serviceRefused) locator.Refuse(zel::IEventSubscription::iid, zel::eNotFound);
        Subscription earlier;
        // Starts with a different service in the output reference, so that a failure which cleared
        // or replaced it would be noticed.
        zel::Ref<zel::IEventSubscription> subscription(&earlier);
        Listener listener;
        try {
            SubscribeForEvents(&locator, testCase.withListener ? static_cast<IListenerEvents*>(&listener) : nullptr,
                               subscription);
            ADD_FAILURE() << "no exception";
        } catch (const zel::CheckResultFailedException& exception) {
            EXPECT_EQ(exception.Result(), testCase.expected);
            EXPECT_STREQ(exception.File(), "events_subscription");
            EXPECT_EQ(exception.Line(), testCase.line);
            EXPECT_EQ(zel::trace::ToUtf8(exception.Message()),
                      std::string("encryption::file_encryption::common::SubscribeForEvents ") + testCase.message);
        }
        EXPECT_EQ(subscription.Get(), static_cast<zel::IEventSubscription*>(&earlier));
        subscription.Reset();
        // With the caller's reference dropped, a count of 0 shows that a service obtained before
        // the failure was released again. This matters most for the "subscribe failed" row, where
        // the lookup itself succeeds.
        EXPECT_EQ(service.references, 0u);
    }
}

}  // namespace
