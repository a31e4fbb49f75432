// The host's structure serializer service.
#pragma once

#include "zel/ref.h"
#include "zel/struct_serializer.h"

namespace zel::host {

Ref<IStructSerializer> MakeStructSerializer();

}  // namespace zel::host
