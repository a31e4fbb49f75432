// The texts of result codes.
#pragma once

#include "zel/result.h"

namespace zel {

// A code whose bits 16-30 hold 1 takes its text from the platform table,
// every other code from the general table. A code in neither gives
// "Unknown platform result code" or "Unknown result code". Never null.
const char* ResultCodeText(result_t result) noexcept;

}  // namespace zel
