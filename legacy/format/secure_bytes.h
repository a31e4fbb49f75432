// Keys and passwords of the older format live in the platform's secret memory.
#pragma once

#include "zel_platform/secret_bytes.h"

namespace encryption::legacy_disk {

using SecureBytes = zel::platform::SecretBytes;

}  // namespace encryption::legacy_disk
