/*
 * Registers the struct serializer as a host service; its factory makes no use of the host.
 */
#include "host/host.h"
#include "host/host_service.h"
#include "host/serialization/struct_serializer_service.h"

namespace {

zel::Ref<zel::IObject> CreateStructSerializer(zel::host::Host&) { return zel::host::MakeStructSerializer(); }

}  // namespace

ZEL_HOST_SERVICE(zel::IStructSerializer::iid, CreateStructSerializer);
