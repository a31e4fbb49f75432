// The host's service locator: one instance per host of every service, by
// interface id, with the test seams of refusal and replacement.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "host/host_object.h"
#include "zel/ref.h"
#include "zel/service_locator.h"

namespace zel::host {

class Host;

class HostServiceLocator final : public HostObject<IServiceLocator> {
public:
    explicit HostServiceLocator(Host& host) : host_(&host) {}

    result_t GetService(iid_t iid, std::uint32_t reserved, void** service) override;

    void Refuse(iid_t iid, result_t result);
    void Override(iid_t iid, Ref<IObject> replacement);
    void ClearSeams(iid_t iid);

    // Releases every service made so far and detaches from the host, which is
    // going; later requests fail with eNotInitialized.
    void Close();

private:
    struct Instance {
        Ref<IObject> service;  // the interface of the id
        bool creating = false;
        std::thread::id creator;
    };

    result_t Create(iid_t iid, Ref<IObject>& service);
    static result_t Hand(const Ref<IObject>& service, void** out);

    std::mutex lock_;
    std::condition_variable created_;
    Host* host_;
    std::map<iid_t, Instance> instances_;
    std::map<iid_t, result_t> refusals_;
    std::map<iid_t, Ref<IObject>> overrides_;
};

}  // namespace zel::host
