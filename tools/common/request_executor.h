// RequestExecutor: carries out one Request on the crypto disk manager, in the
// calling thread's identity, and waits for the outcome of an operation that
// runs asynchronously. The command line runs it in its own process (embedded
// mode); the daemon runs it for each caller while impersonating that caller.
// Safe for concurrent use by multiple threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "outcome_waiter.h"
#include "request.h"
#include "zel/ref.h"

namespace cryptodisk {

class RequestExecutor final {
public:
    using ProgressSink = std::function<void(const Progress&)>;

    // `waiter` must be subscribed to the host's operation events.
    RequestExecutor(zel::Ref<encryption::file_encryption::crypto_disk::ICryptoDiskManager> manager,
                    OutcomeWaiter& waiter);

    // Never throws; a failure is in Reply::result.
    Reply Execute(const Request& request, const ProgressSink& progress = {});

private:
    struct Prepared;
    class LetterReservation;
    Reply ExecuteUnsafe(const Request& request, const ProgressSink& progress);
    // Starts the operation under a ticket's origin and waits for its outcome.
    zel::result_t StartAndWait(operation_type operation, const ProgressSink& progress, Command command,
                               const std::function<zel::result_t()>& start);
    Reply Create(Prepared& prepared, const Request& request);
    Reply Mount(Prepared& prepared, const Request& request);
    Reply Unmount(Prepared& prepared, const Request& request);
    Reply Settings(Prepared& prepared, const Request& request);
    Reply Info(Prepared& prepared);
    Reply CancelConversion(Prepared& prepared);
    Reply VolumeInfo(const Request& request);
    char16_t MountedLetter(const zel::string16_t& path);
    // The letter a mount without one gets: the disk's last letter when it is
    // free, else the first free one from D to Y; 0 when none is free.
    char16_t DefaultLetter(const zel::string16_t& path);
    // Claims `letter` (or the default letter when 0) for a mount in flight,
    // so that concurrent mounts never pick the same letter nor replace each
    // other's mount point; 0 when no letter is free.
    char16_t ReserveLetter(char16_t letter, const zel::string16_t& path);
    void ReleaseLetter(char16_t letter);
    bool Reserved(char16_t letter) const { return (reservedLetters_ & (std::uint32_t{1} << (letter - u'A'))) != 0; }

    zel::Ref<encryption::file_encryption::crypto_disk::ICryptoDiskManager> manager_;
    OutcomeWaiter& waiter_;
    std::mutex unmountMutex_;  // held from the question whether a disk is mounted to the start of its unmount
    std::mutex reservedMutex_;
    std::uint32_t reservedLetters_ = 0;  // bit N: letter 'A' + N
};

}  // namespace cryptodisk
