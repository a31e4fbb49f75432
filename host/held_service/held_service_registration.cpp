// The host service 0x13C3D4EF. Every disk object of the module obtains it and
// holds it for its life without calling it, so the host offers an object that
// answers for that id and does nothing else.
#include "host/host_object.h"
#include "host/host_service.h"

namespace {

struct IHeldService : zel::IObject {
    static constexpr zel::iid_t iid = 0x13C3D4EF;

protected:
    ~IHeldService() = default;
};

class HeldService final : public zel::host::HostObject<IHeldService> {};

zel::Ref<zel::IObject> CreateHeldService(zel::host::Host&) {
    return zel::Ref<zel::IObject>(zel::host::MakeHostObject<HeldService>());
}

}  // namespace

ZEL_HOST_SERVICE(IHeldService::iid, CreateHeldService);
