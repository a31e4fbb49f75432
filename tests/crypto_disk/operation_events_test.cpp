// Publishing outcomes and progress through the host's events broadcaster.
#include "disk_test_support.h"
#include "encryption/crypto_disk/result_codes.h"
#include "impl/operation_events.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Kind = RecordedEvent::Kind;

// Gives each test the host's broadcaster and tracer and one fixed path. The tests call the
// publishing functions directly, without any disk, and compare the recorded events with the
// captured trace.
class OperationEventsTest : public DiskTest {
protected:
    // The reference returned is a temporary that lives until the end of the calling statement, so
    // the bare pointer taken with Get() stays valid throughout the call.
    zel::Ref<ICryptoDiskManagerEvents> Broadcaster() { return zel::GetService<ICryptoDiskManagerEvents>(Locator()); }
    zel::Ref<zel::ITracer> Tracer() { return zel::GetService<zel::ITracer>(Locator()); }
    const zel::string16_t path = u"Z:\\vaults\\a.cd";
};

TEST_F(OperationEventsTest, OutcomesCarryTheirRecords) {
    EventComplete(Tracer().Get(), Broadcaster().Get(), path, operation_type::Delete);
    EventFailed(Tracer().Get(), Broadcaster().Get(), path, operation_type::Mount, eWrongPassword);
    EventCancelled(Tracer().Get(), Broadcaster().Get(), path, operation_type::Create);
    const auto events = events_.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::Finished);
    EXPECT_EQ(events[0].operation, operation_type::Delete);
    // EventComplete takes no result, and the record of a finished operation shows sOk.
    EXPECT_EQ(events[0].result, zel::sOk);
    EXPECT_EQ(events[1].kind, Kind::Failed);
    EXPECT_EQ(events[1].operation, operation_type::Mount);
    EXPECT_EQ(events[1].result, eWrongPassword);
    EXPECT_EQ(events[2].kind, Kind::Cancelled);
    EXPECT_EQ(events[2].operation, operation_type::Create);
    for (const auto& event : events) EXPECT_EQ(event.path, path);
    // The trace writes the result in hexadecimal, so eWrongPassword appears as 0xaf160002.
    EXPECT_EQ(CapturedCount("EventFailed \"Z:\\vaults\\a.cd\" operation: 'operation_type::Mount'; result: 0xaf160002"),
              1u);
}

// EventFailed looks at the result: eOperationCancelled is published as Cancelled, so callers can
// pass on any error without sorting out cancellations first.
TEST_F(OperationEventsTest, CancelledFailureIsPublishedAsCancellation) {
    EventFailed(Tracer().Get(), Broadcaster().Get(), path, operation_type::Format, zel::eOperationCancelled);
    const auto events = events_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Cancelled);
    EXPECT_EQ(events[0].operation, operation_type::Format);
    // The trace still shows the code, even though the event itself is a cancellation.
    EXPECT_EQ(CapturedCount("operation: 'operation_type::Format'; result: 0x80000051"), 1u);
}

TEST_F(OperationEventsTest, ProgressIsPublishedWithItsPercentage) {
    for (std::uint32_t percent : {0u, 50u, 100u})
        EventProgress(Tracer().Get(), Broadcaster().Get(), path, percent, operation_type::Format);
    const auto events = events_.Events();
    ASSERT_EQ(events.size(), 3u);
    // For progress events the record's result field holds the percentage, not a result code.
    EXPECT_EQ(events[0].result, 0);
    EXPECT_EQ(events[1].result, 50);
    EXPECT_EQ(events[2].result, 100);
    for (const auto& event : events) {
        EXPECT_EQ(event.kind, Kind::Progress);
        EXPECT_EQ(event.operation, operation_type::Format);
    }
    EXPECT_EQ(CapturedCount("operation: 'operation_type::Format'; 50%"), 1u);
    // Without a tracer or a broadcaster the functions still do what they can.
    EventProgress(nullptr, Broadcaster().Get(), path, 75, operation_type::ConvertLegacyCryptoDisk);
    EventComplete(nullptr, nullptr, path, operation_type::Create);
    // The three events above plus the one at 75 percent, which needs no tracer. The completion
    // without a broadcaster adds nothing, but it must not crash.
    EXPECT_EQ(events_.Events().size(), 4u);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
