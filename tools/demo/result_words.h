// Result codes in words a user understands.
#pragma once

#include <string>

#include "zel/result.h"

namespace demo {

// For example "not built yet (0x80000043)".
std::string ResultInWords(zel::result_t result);

}  // namespace demo
