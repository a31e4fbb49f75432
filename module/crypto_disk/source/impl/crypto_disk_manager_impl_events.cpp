// The manager as listener of operation outcomes: it wakes synchronous mounts
// and drops the disks that an operation left unusable.
#include "frame/exception_mapping.h"
#include "impl/crypto_disk_manager_impl.h"

namespace encryption::file_encryption::crypto_disk {

namespace {

// A failed or cancelled creation, mount or conversion leaves no usable object;
// a finished unmount leaves one that the next mount creates afresh.
bool DropsEntry(operation_type operation, bool finished) {
    if (finished) return operation == operation_type::Unmount;
    return operation == operation_type::Create || operation == operation_type::Mount ||
           operation == operation_type::ConvertLegacyCryptoDisk;
}

// The outcome of a mount or unmount arrives after the disk released its
// locks, so a new mount of the same object may already run or have finished;
// dropping the entry then would leave a mounted volume that no entry names.
bool StartedAnotherMount(ICryptoDiskFile* disk, operation_type operation) {
    if (!disk || (operation != operation_type::Mount && operation != operation_type::Unmount)) return false;
    crypto_disk_state state = crypto_disk_state::NotCreated;
    if (zel::Failed(disk->GetState(&state))) return false;
    return state == crypto_disk_state::Mounting || state == crypto_disk_state::Mounted;
}

}  // namespace

// The entry goes before a waiter is woken, so that a synchronous mount that
// returns a failure finds its disk unregistered. Only mount outcomes wake
// synchronous mounts: a late outcome of the operation that ran before the
// mount started must not end the wait.
void CryptoDiskManagerImpl::OnOperationOutcome(const zel::string16_t& path, operation_type operation,
                                               zel::result_t result, bool finished) {
    const zel::string16_t key = LookupKey(zel::ConstString16(path));
    RegistryGuard guard(registryLock_);
    if (DropsEntry(operation, finished) && !StartedAnotherMount(registry_.Find(key), operation)) registry_.Erase(key);
    if (operation != operation_type::Mount) return;
    const auto [first, last] = mountWaiters_.equal_range(key);
    for (auto entry = first; entry != last; ++entry) entry->second->SetWithResult(result);
}

zel::result_t CryptoDiskManagerImpl::OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!record) return zel::eInvalidArgument;
        OnOperationOutcome(record->path, record->operation, record->result, false);
        return zel::sOk;
    });
}

zel::result_t CryptoDiskManagerImpl::OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!record) return zel::eInvalidArgument;
        OnOperationOutcome(record->path, record->operation, zel::sOk, true);
        return zel::sOk;
    });
}

zel::result_t CryptoDiskManagerImpl::OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!record) return zel::eInvalidArgument;
        OnOperationOutcome(record->path, record->operation, zel::eOperationCancelled, false);
        return zel::sOk;
    });
}

zel::result_t CryptoDiskManagerImpl::OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress*) {
    return zel::sOk;
}

}  // namespace encryption::file_encryption::crypto_disk
