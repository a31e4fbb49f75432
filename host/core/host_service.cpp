/*
 * Maps interface ids to service factories for the whole process, filled by registration objects
 * and read by lookups under one mutex.
 */
#include "host/host_service.h"

#include <map>
#include <mutex>

namespace zel::host {
namespace {

struct Registry {
    std::mutex lock;
    std::map<iid_t, HostServiceFactory> factories;
    iid_t duplicate = 0;
};

Registry& TheRegistry() {
    // Built on first use, so static initializers in other source files can register in whatever
    // order they run.
    static Registry registry;
    return registry;
}

}  // namespace

HostServiceRegistration::HostServiceRegistration(iid_t iid, HostServiceFactory factory) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    // The first factory for an id stays; ids arriving as 5, 5, 7, 7 leave duplicate at 5.
    if (!registry.factories.emplace(iid, factory).second && registry.duplicate == 0) registry.duplicate = iid;
}

HostServiceFactory FindHostServiceFactory(iid_t iid) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    const auto found = registry.factories.find(iid);
    return found == registry.factories.end() ? nullptr : found->second;
}

iid_t FirstDuplicateHostService() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    return registry.duplicate;
}

}  // namespace zel::host
