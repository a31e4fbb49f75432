// OutcomeWaiter: listens to the operation events of the crypto disk module
// and hands each outcome (and the progress before it) to the caller that
// started that very operation. A caller registers its expectation and starts
// the operation under the expectation's TaskOrigin: the disk's worker thread
// carries that origin, so its events name the ticket whatever the path's
// spelling, and an operation that was refused at once (or a forced unmount
// started without a ticket) never takes another caller's outcome. The
// expectation comes first since the outcome may arrive before the start
// returns. Safe for concurrent use by multiple threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "zel/string.h"

namespace cryptodisk {

using encryption::file_encryption::crypto_disk::operation_type;

class OutcomeWaiter final : public encryption::file_encryption::crypto_disk::ICryptoDiskManagerEvents {
public:
    // Called on the publisher's thread, without the waiter's lock held.
    using ProgressSink = std::function<void(std::uint32_t percent)>;
    struct Expectation;
    using Ticket = std::shared_ptr<Expectation>;

    // A wait ends with 0x80000221 (operation timeout) when no outcome and no
    // progress of its operation has come for `quietLimit`.
    explicit OutcomeWaiter(std::chrono::milliseconds quietLimit = std::chrono::minutes(5));

    // Its owner keeps it alive while it is subscribed; counting is nominal.
    std::uint32_t AddRef() override { return 2; }
    std::uint32_t Release() override { return 1; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override;

    zel::result_t OnCryptoDiskOperationFailed(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationFinished(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationCancelled(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationCancellation* record) override;
    zel::result_t OnCryptoDiskOperationProgress(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationProgress* record) override;

    // The outcome of `operation` started under this ticket's origin goes to it.
    Ticket Expect(operation_type operation, ProgressSink progress = {});
    // The TaskOrigin under which the ticket's operation is to be started.
    static std::uint64_t OriginOf(const Ticket& ticket);
    // Waits for the ticket's outcome (sOk, the failure, 0x80000051 when
    // cancelled or when the waiter was aborted, 0x80000221 when the operation
    // went quiet for too long); the ticket is done afterwards, and no call of
    // its progress sink is running.
    zel::result_t Wait(const Ticket& ticket);
    // Withdraws a ticket whose operation did not start.
    void Forget(const Ticket& ticket);
    // Ends every wait in progress with 0x80000051 (at shutdown); later
    // tickets wait as usual.
    void AbortWaits();

private:
    void Deliver(operation_type operation, zel::result_t result);
    // The waiting ticket of the calling thread's origin, if it expects `operation`.
    Ticket FindUnsafe(operation_type operation) const;

    const std::chrono::milliseconds quietLimit_;
    std::uint64_t lastOrigin_ = 0;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::list<Ticket> expected_;
};

// The form in which two spellings of one drive path compare equal.
zel::string16_t ComparisonForm(const zel::string16_t& path);

}  // namespace cryptodisk
