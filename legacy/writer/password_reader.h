// Reads the password of a new disk from standard input: one line, without
// echo when standard input is a terminal. Never shows or logs it.
#pragma once

#include "format/secure_bytes.h"

namespace encryption::legacy_disk {

// Throws LegacyDiskError(errorInvalidParameter) when nothing could be read.
SecureBytes ReadPasswordFromStandardInput();

}  // namespace encryption::legacy_disk
