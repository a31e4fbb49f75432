// EventPrinter: shows every operation event of the crypto disk module as it
// arrives, progress as a bar on a terminal, and lets the demo wait for the
// outcome of an operation it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "zel/string.h"

namespace demo {

using encryption::file_encryption::crypto_disk::operation_type;

struct OperationOutcome {
    operation_type operation;
    zel::string16_t path;
    zel::result_t result;  // sOk, the failure, or 0x80000051 when cancelled
};

class EventPrinter final : public encryption::file_encryption::crypto_disk::ICryptoDiskManagerEvents {
public:
    // `showBar`: draw progress as a bar that redraws in place (a terminal).
    EventPrinter(std::ostream& out, bool showBar) : out_(out), showBar_(showBar) {}

    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override;

    zel::result_t OnCryptoDiskOperationFailed(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationFinished(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationCancelled(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationCancellation* record) override;
    zel::result_t OnCryptoDiskOperationProgress(
        const encryption::file_encryption::crypto_disk::CryptoDiskOperationProgress* record) override;

    // Waits (at most five minutes) for the next outcome of `operation` on
    // `path` that was not waited for before.
    std::optional<OperationOutcome> WaitForOutcome(const zel::string16_t& path, operation_type operation);

private:
    void Record(OperationOutcome outcome, const char* how);
    void EndProgressLine();

    std::ostream& out_;
    const bool showBar_;
    std::atomic<std::uint32_t> references_{0};
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<OperationOutcome> pending_;
    bool progressLineOpen_ = false;
};

// The operation's name in words ("mount").
const char* OperationName(operation_type operation);

}  // namespace demo
