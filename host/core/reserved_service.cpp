// The service that disk objects hold without calling.
#include "host/host_object.h"
#include "host/host_service.h"
#include "zel/reserved_service.h"

namespace zel::host {
namespace {

class ReservedService final : public HostObject<IReservedService> {};

Ref<IObject> CreateReservedService(Host&) { return Ref<IObject>(MakeHostObject<ReservedService>().Get()); }

}  // namespace
}  // namespace zel::host

ZEL_HOST_SERVICE(zel::IReservedService::iid, zel::host::CreateReservedService);
