// What one call of FormatEx2 or FormatEx asks for.
#pragma once

#include <string_view>

#include "win32/base.h"

namespace zel::platform::fmifs {

struct FormatRequest {
    std::u16string_view drive;
    DWORD mediaType = 0;
    std::u16string_view fileSystem;
    std::u16string_view label;
    bool quickFormat = false;
    DWORD clusterSize = 0;
};

}  // namespace zel::platform::fmifs
