// The outcome waiter hands each outcome to the ticket whose origin the
// publishing thread carries, and ends a wait whose operation goes quiet.
#include "outcome_waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "host/task_origin.h"

namespace tools_test {
namespace {

using cryptodisk::OutcomeWaiter;
using encryption::file_encryption::crypto_disk::CryptoDiskOperationProgress;
using encryption::file_encryption::crypto_disk::CryptoDiskOperationResult;
using encryption::file_encryption::crypto_disk::operation_type;

// Publishes as a disk's worker thread does: on a thread of its own that
// carries `origin`.
void PublishFrom(std::uint64_t origin, OutcomeWaiter& waiter, operation_type operation, zel::result_t result) {
    std::thread([&] {
        const zel::host::TaskOrigin scope(origin);
        const CryptoDiskOperationProgress progress{operation, u"Z:\\d.cd", 50};
        waiter.OnCryptoDiskOperationProgress(&progress);
        const CryptoDiskOperationResult record{operation, u"Z:\\d.cd", result};
        if (zel::Failed(result))
            waiter.OnCryptoDiskOperationFailed(&record);
        else
            waiter.OnCryptoDiskOperationFinished(&record);
    }).join();
}

TEST(OutcomeWaiterTest, EachOutcomeGoesToTheTicketThatStartedItsOperation) {
    OutcomeWaiter waiter;
    int firstProgress = 0, secondProgress = 0;
    const auto first = waiter.Expect(operation_type::Mount, [&](std::uint32_t) { ++firstProgress; });
    const auto second = waiter.Expect(operation_type::Mount, [&](std::uint32_t) { ++secondProgress; });
    // Outcomes without an origin, or of another operation, belong to nobody here.
    PublishFrom(0, waiter, operation_type::Mount, zel::sOk);
    PublishFrom(OutcomeWaiter::OriginOf(second), waiter, operation_type::Format, zel::sOk);
    PublishFrom(OutcomeWaiter::OriginOf(second), waiter, operation_type::Mount, zel::MakeResult(0xAF160002));
    EXPECT_EQ(waiter.Wait(second), zel::MakeResult(0xAF160002));
    EXPECT_EQ(secondProgress, 1);
    EXPECT_EQ(firstProgress, 0) << "the first ticket's operation has not spoken yet";
    PublishFrom(OutcomeWaiter::OriginOf(first), waiter, operation_type::Mount, zel::sOk);
    EXPECT_EQ(waiter.Wait(first), zel::sOk);
}

TEST(OutcomeWaiterTest, WaitForAnOperationThatGoesQuietEnds) {
    OutcomeWaiter waiter(std::chrono::milliseconds(20));
    const auto ticket = waiter.Expect(operation_type::Delete);
    EXPECT_EQ(waiter.Wait(ticket), zel::eOperationTimeout);
    // Its late outcome finds no ticket and harms nobody.
    PublishFrom(OutcomeWaiter::OriginOf(ticket), waiter, operation_type::Delete, zel::sOk);
    const auto next = waiter.Expect(operation_type::Delete);
    waiter.AbortWaits();
    EXPECT_EQ(waiter.Wait(next), zel::eOperationCancelled);
}

}  // namespace
}  // namespace tools_test
