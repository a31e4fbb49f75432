// The mapping of Windows errors to result codes.
#pragma once

#include <cstdint>

#include "zel/result.h"

namespace zel {

// The result code for a Windows error number (GetLastError's value). Errors
// without a row of their own below 0x10000 give 0x8007xxxx; a wrapped
// 0x8007xxxx value maps as its low 16 bits; other values with the top bit
// set give 0x80010100; values of 0x10000 or more with the top bit clear give 0.
result_t ResultFromWin32Error(std::uint32_t error) noexcept;

// ResultFromWin32Error(GetLastError()) of the platform layer.
result_t ResultFromLastError() noexcept;

}  // namespace zel
