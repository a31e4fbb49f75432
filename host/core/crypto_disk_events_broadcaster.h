// The events broadcaster of ICryptoDiskManagerEvents (0x59CD7725): every call
// goes to each subscribed listener on the publisher's thread.
#pragma once

#include <memory>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "host/event_listeners.h"
#include "host/host_object.h"

namespace zel::host {

// Keeps no subscriptions of its own: it works on the EventListeners it is given, so several
// broadcasters over the same one reach the same listeners.
class CryptoDiskEventsBroadcaster final
    : public HostObject<encryption::file_encryption::crypto_disk::ICryptoDiskManagerEvents> {
public:
    using Result = encryption::file_encryption::crypto_disk::CryptoDiskOperationResult;
    using Cancellation = encryption::file_encryption::crypto_disk::CryptoDiskOperationCancellation;
    using Progress = encryption::file_encryption::crypto_disk::CryptoDiskOperationProgress;

    explicit CryptoDiskEventsBroadcaster(std::shared_ptr<EventListeners> listeners)
        : listeners_(std::move(listeners)) {}

    result_t OnCryptoDiskOperationFailed(const Result* record) override;
    result_t OnCryptoDiskOperationFinished(const Result* record) override;
    result_t OnCryptoDiskOperationCancelled(const Cancellation* record) override;
    result_t OnCryptoDiskOperationProgress(const Progress* record) override;

private:
    // Takes the record as an untyped pointer because it only tests it for null; the callback holds
    // the typed one. Defined in the source file, where the four event methods are its users.
    template <class Call>
    result_t Deliver(const void* record, Call call);

    // Shared ownership keeps the listener list alive as long as this object lives.
    const std::shared_ptr<EventListeners> listeners_;
};

}  // namespace zel::host
