// Checks of the byte ranges and strings that callers pass.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "zel/string.h"

namespace encryption::warden {

// Nothing for a range whose ends are reversed or missing.
inline std::optional<std::span<const unsigned char>> SpanOf(zel::ConstByteRange range) {
    if (range.begin == range.end) return std::span<const unsigned char>();
    if (!range.begin || !range.end || range.end < range.begin) return std::nullopt;
    return std::span<const unsigned char>(range.begin, range.Size());
}

inline std::optional<std::u16string_view> ViewOf(const char16_t* text) {
    if (!text) return std::nullopt;
    return std::u16string_view(text);
}

}  // namespace encryption::warden
