// OutcomeWaiter: listens to the operation events of the crypto disk module
// and hands each outcome (and the progress before it) to the caller that
// expects it. A caller registers its expectation before it starts the
// operation, since the outcome may arrive before the start returns.
// Safe for concurrent use by multiple threads.
#pragma once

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

    // The next outcome of `operation` on `path` goes to this ticket.
    Ticket Expect(operation_type operation, const zel::string16_t& path, ProgressSink progress = {});
    // Waits without a time limit for the ticket's outcome (sOk, the failure,
    // or 0x80000051 when cancelled or when the waiter was aborted); the
    // ticket is done afterwards, and no call of its progress sink is running.
    zel::result_t Wait(const Ticket& ticket);
    // Withdraws a ticket whose operation did not start.
    void Forget(const Ticket& ticket);
    // Ends every wait in progress with 0x80000051 (at shutdown); later
    // tickets wait as usual.
    void AbortWaits();

private:
    void Deliver(operation_type operation, const zel::string16_t& path, zel::result_t result);
    Ticket FindUnsafe(operation_type operation, const zel::string16_t& path) const;

    std::mutex lock_;
    std::condition_variable arrived_;
    std::list<Ticket> expected_;
};

// The form in which two spellings of one drive path compare equal.
zel::string16_t ComparisonForm(const zel::string16_t& path);

}  // namespace cryptodisk
