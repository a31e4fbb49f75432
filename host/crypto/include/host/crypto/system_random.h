// Random bytes from the system's generator.
#pragma once

#include <cstddef>

#include "zel/result.h"

namespace zel::host {

// Fills all `size` bytes, or gives ePlatformUnspecified when the system
// generator fails.
result_t FillWithSystemRandom(unsigned char* bytes, std::size_t size);

}  // namespace zel::host
