// Host: what a program creates to run the crypto disk module. It loads the
// module with dlopen, owns one instance of every service and hands out the
// module's objects.
//
// Services: the allocator, tracer, event subscription service, events
// broadcaster and task launcher of this folder; the services that other host
// parts register with ZEL_HOST_SERVICE; and the module's own service classes,
// created through its zelGetObjectFactory on the first request.
//
// A Host is used from any thread; it is destroyed by one thread that is not a
// worker of its task launcher. Destruction waits for every launched runnable,
// then releases the services.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "host/host_options.h"
#include "zel/object.h"
#include "zel/ref.h"
#include "zel/service_locator.h"

namespace zel::host {

class EventListeners;
class HostAllocator;
class HostServiceLocator;
class HostTaskLauncher;
class HostTracer;
class ModuleLibrary;

class Host final {
public:
    // Throws std::runtime_error when the module, the state directory or the
    // trace log cannot be set up, or when two host parts registered one id.
    explicit Host(HostOptions options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The locator that the module and every service receive.
    IServiceLocator* Locator() const;
    // On success *service holds the interface `iid` with one reference.
    result_t GetService(iid_t iid, void** service);
    template <class Interface>
    Ref<Interface> Service() {
        Ref<Interface> service;
        GetService(Interface::iid, service.ReceiveVoid());
        return service;
    }

    // The module's class factory and instances; eNotInitialized without a module.
    result_t GetObjectFactory(clsid_t classId, IObjectFactory** factory);
    result_t CreateInstance(clsid_t classId, iid_t iid, void** object);
    // A new crypto disk manager; on success *manager holds one reference.
    result_t CreateManager(encryption::file_encryption::crypto_disk::ICryptoDiskManager** manager);

    // Test seams: make the locator answer `result` for `iid`, or hand out
    // `replacement` (queried for `iid`), until RestoreService.
    void RefuseService(iid_t iid, result_t result = eNotFound);
    void OverrideService(iid_t iid, Ref<IObject> replacement);
    void RestoreService(iid_t iid);

    HostTracer& Trace() const { return *tracer_; }
    HostAllocator& Allocator() const { return *allocator_; }
    HostTaskLauncher& TaskLauncher() const { return *launcher_; }
    const HostOptions& Options() const { return options_; }
    const std::filesystem::path& StateDirectory() const { return options_.stateDirectory; }
    // Null for a host without a module.
    const ModuleLibrary* Module() const { return module_.get(); }

    // libzel_crypto_disk.so beside libzel_host.so.
    static std::filesystem::path DefaultModulePath();
    // The module's class that serves a module service interface, if it is one.
    static std::optional<clsid_t> ModuleServiceClass(iid_t iid);

private:
    friend class HostServiceLocator;
    result_t CreateService(iid_t iid, Ref<IObject>& service);
    result_t CreateModuleService(clsid_t classId, iid_t iid, Ref<IObject>& service);
    result_t CreateRegisteredService(iid_t iid, Ref<IObject>& service);

    HostOptions options_;
    Ref<HostTracer> tracer_;
    Ref<HostAllocator> allocator_;
    std::shared_ptr<EventListeners> listeners_;
    Ref<HostTaskLauncher> launcher_;
    std::unique_ptr<ModuleLibrary> module_;
    Ref<HostServiceLocator> locator_;
};

}  // namespace zel::host
