// The buffer convention of the layer's string-returning calls: the length
// without the terminating zero when the text fits, else the size needed
// including it with ERROR_INSUFFICIENT_BUFFER.
#pragma once

#include <algorithm>
#include <string_view>

#include "win32/base.h"

namespace zel::platform {

template <class Char>
DWORD CopyToBuffer(std::basic_string_view<Char> text, Char* buffer, DWORD size) {
    if (!buffer || size <= text.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return static_cast<DWORD>(text.size() + 1);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = Char{};
    return static_cast<DWORD>(text.size());
}

}  // namespace zel::platform
