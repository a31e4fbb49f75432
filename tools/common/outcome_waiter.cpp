/*
 * Matches events arriving on publisher threads with callers blocked in Wait. Expect hands out a
 * ticket with a fresh origin number; each event handler looks up the ticket by the current
 * thread's origin and the operation, then records an outcome or refreshes its time of last news.
 * The list and the tickets' changing fields are guarded by lock_, and arrived_ signals both
 * outcomes and the end of progress calls. A ticket obtained from Expect should end in either Wait
 * or Forget, which take it off the list.
 */
#include "outcome_waiter.h"

#include <algorithm>
#include <optional>

#include "host/task_origin.h"

namespace cryptodisk {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

// One caller's pending operation. It is shared between the list, the caller and any progress
// handler using it, so it outlives its removal from the list.
struct OutcomeWaiter::Expectation {
    std::uint64_t origin;
    operation_type operation;
    ProgressSink progress;
    std::optional<zel::result_t> outcome;
    std::chrono::steady_clock::time_point lastNews;
    int progressCalls = 0;  // sink calls in progress on publisher threads
};

// Turns slashes into backslashes, collapses runs of them and upper-cases a leading ASCII letter:
// "c:/a//b" becomes "C:\a\b". The case of everything else is kept, so "C:\A" and "C:\a" still
// differ.
zel::string16_t ComparisonForm(const zel::string16_t& path) {
    zel::string16_t form;
    for (char16_t unit : path) {
        if (unit == u'/') unit = u'\\';
        if (unit == u'\\' && !form.empty() && form.back() == u'\\') continue;
        form.push_back(unit);
    }
    if (!form.empty() && (form[0] >= u'a' && form[0] <= u'z')) form[0] = char16_t(form[0] - u'a' + u'A');
    return form;
}

OutcomeWaiter::OutcomeWaiter(std::chrono::milliseconds quietLimit) : quietLimit_(quietLimit) {}

zel::result_t OutcomeWaiter::QueryInterface(zel::iid_t iid, void** object) {
    if (!object) return zel::eInvalidArgument;
    // No reference is added for the returned pointer, because counting does not govern this
    // object's lifetime.
    if (iid == 0 || iid == crypto_disk::ICryptoDiskManagerEvents::iid) {
        *object = static_cast<crypto_disk::ICryptoDiskManagerEvents*>(this);
        return zel::sOk;
    }
    *object = nullptr;
    return zel::eInterfaceNotSupported;
}

zel::result_t OutcomeWaiter::OnCryptoDiskOperationFailed(const crypto_disk::CryptoDiskOperationResult* record) {
    // A failure event carrying a success code becomes eUnexpected, so that the waiting caller
    // cannot mistake it for success.
    if (record) Deliver(record->operation, zel::Failed(record->result) ? record->result : zel::eUnexpected);
    return zel::sOk;
}

zel::result_t OutcomeWaiter::OnCryptoDiskOperationFinished(const crypto_disk::CryptoDiskOperationResult* record) {
    if (record) Deliver(record->operation, zel::sOk);
    return zel::sOk;
}

zel::result_t OutcomeWaiter::OnCryptoDiskOperationCancelled(
    const crypto_disk::CryptoDiskOperationCancellation* record) {
    if (record) Deliver(record->operation, zel::eOperationCancelled);
    return zel::sOk;
}

zel::result_t OutcomeWaiter::OnCryptoDiskOperationProgress(const crypto_disk::CryptoDiskOperationProgress* record) {
    if (!record) return zel::sOk;
    Ticket ticket;
    {
        std::scoped_lock guard(lock_);
        ticket = FindUnsafe(record->operation);
        if (!ticket) return zel::sOk;
        // The waiter is not woken for this; Wait reads the new time when its old deadline passes.
        ticket->lastNews = std::chrono::steady_clock::now();
        if (!ticket->progress) return zel::sOk;
        // Counted under the lock before the sink runs without it, so Wait and Forget know a call
        // is in progress. A sink must not wait on or forget its own ticket, since both would wait
        // for this very call.
        ++ticket->progressCalls;
    }
    ticket->progress(std::min<std::uint32_t>(record->percent, 100));
    std::scoped_lock guard(lock_);
    --ticket->progressCalls;
    arrived_.notify_all();
    return zel::sOk;
}

// The caller must hold lock_. Tickets that already have an outcome are skipped, so the first
// outcome stands and later events cannot replace it.
OutcomeWaiter::Ticket OutcomeWaiter::FindUnsafe(operation_type operation) const {
    const std::uint64_t origin = zel::host::TaskOrigin::Current();
    // Zero means the thread carries no origin, so the event belongs to no ticket.
    if (origin == 0) return nullptr;
    const auto found = std::find_if(expected_.begin(), expected_.end(), [&](const Ticket& ticket) {
        return ticket->origin == origin && !ticket->outcome && ticket->operation == operation;
    });
    return found == expected_.end() ? nullptr : *found;
}

void OutcomeWaiter::Deliver(operation_type operation, zel::result_t result) {
    std::scoped_lock guard(lock_);
    if (const Ticket ticket = FindUnsafe(operation)) {
        ticket->outcome = result;
        arrived_.notify_all();
    }
}

OutcomeWaiter::Ticket OutcomeWaiter::Expect(operation_type operation, ProgressSink progress) {
    std::scoped_lock guard(lock_);
    // The increment comes before use, so the first origin is 1 and is not confused with the zero
    // that means none.
    auto ticket = std::make_shared<Expectation>(
        Expectation{++lastOrigin_, operation, std::move(progress), {}, std::chrono::steady_clock::now()});
    expected_.push_back(ticket);
    return ticket;
}

std::uint64_t OutcomeWaiter::OriginOf(const Ticket& ticket) { return ticket->origin; }

zel::result_t OutcomeWaiter::Wait(const Ticket& ticket) {
    std::unique_lock guard(lock_);
    while (!ticket->outcome) {
        // Recomputed on each turn because progress moves it. With a limit of 5 minutes and news at
        // minute 4, the wait wakes at minute 5, finds the deadline now at minute 9 and continues.
        const auto deadline = ticket->lastNews + quietLimit_;
        if (arrived_.wait_until(guard, deadline) == std::cv_status::timeout && !ticket->outcome &&
            std::chrono::steady_clock::now() >= ticket->lastNews + quietLimit_)
            ticket->outcome = zel::eOperationTimeout;
    }
    expected_.remove(ticket);
    // The sink belongs to the waiting caller: no call of it may outlast the wait.
    arrived_.wait(guard, [&] { return ticket->progressCalls == 0; });
    return *ticket->outcome;
}

void OutcomeWaiter::Forget(const Ticket& ticket) {
    std::unique_lock guard(lock_);
    expected_.remove(ticket);
    // Waiting releases the lock, so the ticket is removed first; otherwise new progress calls
    // could start meanwhile.
    arrived_.wait(guard, [&] { return ticket->progressCalls == 0; });
}

void OutcomeWaiter::AbortWaits() {
    std::scoped_lock guard(lock_);
    // An outcome that has already arrived is kept, even if its caller has not woken yet.
    for (const Ticket& ticket : expected_)
        if (!ticket->outcome) ticket->outcome = zel::eOperationCancelled;
    arrived_.notify_all();
}

}  // namespace cryptodisk
