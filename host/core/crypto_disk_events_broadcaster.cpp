/*
 * Passes each crypto disk event on to the listeners subscribed for that interface. The four event
 * methods differ only in the listener method they call; Deliver does the null check and hands a
 * callback to the shared EventListeners, which picks the receivers.
 */
#include "crypto_disk_events_broadcaster.h"

namespace zel::host {

using encryption::file_encryption::crypto_disk::ICryptoDiskManagerEvents;

// The result says only whether the record was usable: what listeners return is dropped, and sOk
// also comes back when nobody is subscribed.
template <class Call>
result_t CryptoDiskEventsBroadcaster::Deliver(const void* record, Call call) {
    // Checked once here, so no listener is called with a null record.
    if (!record) return eInvalidArgument;
    // A listener subscribed for this id points at this interface (it may not
    // answer the id through QueryInterface, so it is not queried).
    listeners_->Broadcast(ICryptoDiskManagerEvents::iid,
                         [&](IEvents* listener) { call(static_cast<ICryptoDiskManagerEvents*>(listener)); });
    return sOk;
}

result_t CryptoDiskEventsBroadcaster::OnCryptoDiskOperationFailed(const Result* record) {
    return Deliver(record, [&](ICryptoDiskManagerEvents* listener) { listener->OnCryptoDiskOperationFailed(record); });
}

result_t CryptoDiskEventsBroadcaster::OnCryptoDiskOperationFinished(const Result* record) {
    return Deliver(record, [&](ICryptoDiskManagerEvents* listener) { listener->OnCryptoDiskOperationFinished(record); });
}

result_t CryptoDiskEventsBroadcaster::OnCryptoDiskOperationCancelled(const Cancellation* record) {
    return Deliver(record,
                   [&](ICryptoDiskManagerEvents* listener) { listener->OnCryptoDiskOperationCancelled(record); });
}

result_t CryptoDiskEventsBroadcaster::OnCryptoDiskOperationProgress(const Progress* record) {
    return Deliver(record, [&](ICryptoDiskManagerEvents* listener) { listener->OnCryptoDiskOperationProgress(record); });
}

}  // namespace zel::host
