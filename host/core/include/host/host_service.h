// Registration of host services by the host's parts.
//
// In any source file of a host part:
//   zel::Ref<zel::IObject> CreateDataStorage(zel::host::Host& host);
//   ZEL_HOST_SERVICE(0x0EECD30A, CreateDataStorage);
// Each Host calls the factory once, on the first request for the id, and
// hands the object out for as long as it lives. The factory may ask the host
// for other services; it returns null (or throws) when it cannot create one,
// and the request fails with eNotFound (or the exception's mapping).
#pragma once

#include "zel/object.h"
#include "zel/ref.h"

namespace zel::host {

class Host;

using HostServiceFactory = Ref<IObject> (*)(Host& host);

class HostServiceRegistration {
public:
    HostServiceRegistration(iid_t iid, HostServiceFactory factory);
};

// The factory registered for `iid`, or null.
HostServiceFactory FindHostServiceFactory(iid_t iid);
// An id registered twice, or 0: a Host refuses to start with one.
iid_t FirstDuplicateHostService();

}  // namespace zel::host

#define ZEL_HOST_SERVICE_CONCATENATE_(left, right) left##right
#define ZEL_HOST_SERVICE_NAME_(line) ZEL_HOST_SERVICE_CONCATENATE_(zelHostServiceRegistration, line)
#define ZEL_HOST_SERVICE(iid, factoryFunction)                                                    \
    namespace {                                                                                   \
    const ::zel::host::HostServiceRegistration ZEL_HOST_SERVICE_NAME_(__LINE__){(iid), (factoryFunction)}; \
    }
