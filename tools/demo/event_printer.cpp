/*
 * Prints the module's events and turns the final ones into a queue that a waiting thread can
 * search. The finished, failed and cancelled callbacks all go through Record, which prints, queues
 * and wakes; WaitForOutcome takes the matching entry out again. Progress is only printed. One
 * mutex guards the queue, the output and the state of the progress line, so callbacks may come
 * from other threads than the waiting one.
 */
#include "event_printer.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "drive_path.h"
#include "result_words.h"

namespace demo {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

const char* OperationName(operation_type operation) {
    switch (operation) {
        case operation_type::Create: return "create";
        case operation_type::Delete: return "delete";
        case operation_type::Mount: return "mount";
        case operation_type::Unmount: return "unmount";
        case operation_type::Format: return "format";
        case operation_type::ChangePassword: return "change password";
        case operation_type::ConvertLegacyCryptoDisk: return "convert";
    }
    return "operation";
}

zel::result_t EventPrinter::QueryInterface(zel::iid_t iid, void** object) {
    if (!object) return zel::eInvalidArgument;
    // Interface id 0 is answered like the events interface, with the same pointer.
    if (iid == 0 || iid == crypto_disk::ICryptoDiskManagerEvents::iid) {
        *object = static_cast<crypto_disk::ICryptoDiskManagerEvents*>(this);
        // The new reference is only counted: Release never deletes, so the printer's owner decides
        // how long it lives.
        AddRef();
        return zel::sOk;
    }
    *object = nullptr;
    return zel::eInterfaceNotSupported;
}

zel::result_t EventPrinter::OnCryptoDiskOperationFailed(const crypto_disk::CryptoDiskOperationResult* record) {
    Record({record->operation, record->path, record->result}, "failed");
    return zel::sOk;
}

zel::result_t EventPrinter::OnCryptoDiskOperationFinished(const crypto_disk::CryptoDiskOperationResult* record) {
    Record({record->operation, record->path, zel::sOk}, "finished");
    return zel::sOk;
}

zel::result_t EventPrinter::OnCryptoDiskOperationCancelled(const crypto_disk::CryptoDiskOperationCancellation* record) {
    // A cancellation record is given a result code here, so that a waiter sees it as a failed
    // operation.
    Record({record->operation, record->path, zel::eOperationCancelled}, "cancelled");
    return zel::sOk;
}

zel::result_t EventPrinter::OnCryptoDiskOperationProgress(const crypto_disk::CryptoDiskOperationProgress* record) {
    std::scoped_lock guard(lock_);
    // Capped because width - filled is unsigned and would wrap above 100. At 55 percent, 55 * 40 /
    // 100 gives 22 marks and 18 dots.
    const std::uint32_t percent = std::min<std::uint32_t>(record->percent, 100);
    if (showBar_) {
        constexpr std::uint32_t width = 40;
        const std::uint32_t filled = percent * width / 100;
        out_ << "\r    [event] " << OperationName(record->operation) << " progress ["
             << std::string(filled, '#') << std::string(width - filled, '.') << "] " << percent << "%" << std::flush;
        progressLineOpen_ = true;
    } else {
        out_ << "    [event] " << OperationName(record->operation) << " progress " << percent << "%\n";
    }
    return zel::sOk;
}

// Ends a bar left open by a redraw, so that the next message starts on its own line. Call it with
// lock_ held.
void EventPrinter::EndProgressLine() {
    if (progressLineOpen_) out_ << '\n';
    progressLineOpen_ = false;
}

void EventPrinter::Record(OperationOutcome outcome, const char* how) {
    std::scoped_lock guard(lock_);
    EndProgressLine();
    out_ << "    [event] " << OperationName(outcome.operation) << ' ' << how << ": " << cryptodisk::ToPosixPath(outcome.path);
    if (zel::Failed(outcome.result)) out_ << " (" << ResultInWords(outcome.result) << ")";
    out_ << '\n' << std::flush;
    // Queued even if nobody waits yet, which lets an operation finish before its starter gets to
    // WaitForOutcome.
    pending_.push_back(std::move(outcome));
    arrived_.notify_all();
}

std::optional<OperationOutcome> EventPrinter::WaitForOutcome(const zel::string16_t& path, operation_type operation) {
    std::unique_lock guard(lock_);
    const auto matches = [&](const OperationOutcome& outcome) {
        return outcome.path == path && outcome.operation == operation;
    };
    // The queue is tested before sleeping and after each wake-up, so an early outcome returns at
    // once and one for another path or operation stays queued.
    if (!arrived_.wait_for(guard, std::chrono::minutes(5),
                           [&] { return std::any_of(pending_.begin(), pending_.end(), matches); })) {
        return std::nullopt;
    }
    const auto found = std::find_if(pending_.begin(), pending_.end(), matches);
    OperationOutcome outcome = std::move(*found);
    // Removed so that a later wait for the same path and operation, such as a second delete,
    // cannot pick up the earlier answer.
    pending_.erase(found);
    return outcome;
}

}  // namespace demo
