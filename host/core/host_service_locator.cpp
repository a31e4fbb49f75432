/*
 * Answers service requests by id: a refusal wins over a replacement, and a replacement over the
 * instance that the host creates and the locator keeps. Creation runs without the lock, so a
 * placeholder in instances_ marks it, and other threads asking for the same id wait on created_
 * until it is filled or erased. Close detaches the host and drops what is kept.
 */
#include "host_service_locator.h"

#include <utility>
#include <vector>

#include "host/host.h"

namespace zel::host {

result_t HostServiceLocator::Hand(const Ref<IObject>& service, void** out) {
    service->AddRef();
    *out = service.Get();
    return sOk;
}

result_t HostServiceLocator::GetService(iid_t iid, std::uint32_t reserved, void** service) {
    if (!service) return eInvalidArgument;
    *service = nullptr;
    if (reserved != 0) return eInvalidArgument;
    // Answered before the lock and the tables, so neither a refusal nor Close affects it.
    if (iid == IServiceLocator::iid) return QueryInterface(iid, service);

    std::unique_lock guard(lock_);
    if (!host_) return eNotInitialized;
    if (const auto refusal = refusals_.find(iid); refusal != refusals_.end()) return refusal->second;
    if (const auto replacement = overrides_.find(iid); replacement != overrides_.end()) {
        // A reference of its own keeps the replacement alive if ClearSeams drops it after the
        // unlock.
        const Ref<IObject> object = replacement->second;
        guard.unlock();
        return object->QueryInterface(iid, service);
    }
    for (;;) {
        const auto found = instances_.find(iid);
        if (found == instances_.end()) break;
        if (found->second.service) return Hand(found->second.service, service);
        // A service that needs itself while it is made would wait forever.
        if (found->second.creator == std::this_thread::get_id()) return eUnexpected;
        // The wait releases the lock, so the entry is looked up anew; if the creation failed it is
        // gone, and this thread tries itself.
        created_.wait(guard);
    }
    instances_[iid] = Instance{nullptr, true, std::this_thread::get_id()};
    guard.unlock();

    Ref<IObject> made;
    const result_t result = Create(iid, made);

    guard.lock();
    // If Close ran meanwhile, it has already emptied the map, so the object is not kept, though
    // the caller still receives it.
    if (Succeeded(result) && made && host_) {
        instances_[iid].service = made;
        instances_[iid].creating = false;
    } else {
        instances_.erase(iid);
    }
    guard.unlock();
    created_.notify_all();
    if (Failed(result)) return result;
    return made ? Hand(made, service) : eNotFound;
}

// Takes the lock itself, so GetService must have released it: std::mutex is not recursive.
result_t HostServiceLocator::Create(iid_t iid, Ref<IObject>& service) {
    Host* host;
    {
        std::lock_guard guard(lock_);
        host = host_;
    }
    return host ? host->CreateService(iid, service) : eNotInitialized;
}

void HostServiceLocator::Refuse(iid_t iid, result_t result) {
    std::lock_guard guard(lock_);
    refusals_[iid] = result;
}

void HostServiceLocator::Override(iid_t iid, Ref<IObject> replacement) {
    std::lock_guard guard(lock_);
    refusals_.erase(iid);
    overrides_[iid] = std::move(replacement);
}

void HostServiceLocator::ClearSeams(iid_t iid) {
    // Declared before the guard, thus released after the unlock, when its destructor may call the
    // locator again.
    Ref<IObject> replacement;
    std::lock_guard guard(lock_);
    refusals_.erase(iid);
    if (const auto found = overrides_.find(iid); found != overrides_.end()) {
        replacement = std::move(found->second);
        overrides_.erase(found);
    }
}

void HostServiceLocator::Close() {
    std::map<iid_t, Instance> instances;
    std::map<iid_t, Ref<IObject>> overrides;
    {
        std::lock_guard guard(lock_);
        host_ = nullptr;
        instances.swap(instances_);
        overrides.swap(overrides_);
    }
    // Released outside the lock: a service may ask for others while it goes.
}

}  // namespace zel::host
