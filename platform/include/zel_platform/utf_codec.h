// UTF-8 and UTF-16 one code point at a time: the one codec behind every text
// conversion (the layer's MultiByteToWideChar and WideCharToMultiByte, the
// module's trace). What to do with invalid input is the caller's policy: fail,
// replace, or keep a lone surrogate as its own three-byte form so that a trace
// shows exactly what it was given.
#pragma once

#include <cstddef>
#include <string_view>

namespace zel::platform::utf {

inline constexpr char32_t replacementCharacter = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Decodes one UTF-8 sequence at the start of `text` (not empty) into
// `codePoint`, `consumed` bytes; false for an invalid sequence (consumed then
// covers the bad bytes). Overlong forms and values above 0x10FFFF are invalid;
// so are encoded surrogates unless `acceptSurrogates`.
inline bool DecodeUtf8(std::string_view text, char32_t& codePoint, std::size_t& consumed,
                       bool acceptSurrogates = false) {
    const auto lead = static_cast<unsigned char>(text[0]);
    consumed = 1;
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return false;
    }
    for (std::size_t index = 1; index < length; ++index) {
        if (index >= text.size()) return false;
        const auto next = static_cast<unsigned char>(text[index]);
        if ((next & 0xC0) != 0x80) return false;
        codePoint = (codePoint << 6) | (next & 0x3F);
        consumed = index + 1;
    }
    return codePoint >= minimum && codePoint <= 0x10FFFF && (acceptSurrogates || !IsSurrogate(codePoint));
}

// Decodes one code point from UTF-16 (not empty); false for an unpaired
// surrogate, which is consumed alone and left in `codePoint`.
inline bool DecodeUtf16(std::u16string_view text, char32_t& codePoint, std::size_t& consumed) {
    const char32_t first = text[0];
    consumed = 1;
    codePoint = first;
    if (IsLowSurrogate(first)) return false;
    if (!IsHighSurrogate(first)) return true;
    if (text.size() < 2 || !IsLowSurrogate(text[1])) return false;
    codePoint = 0x10000 + ((first - 0xD800) << 10) + (static_cast<char32_t>(text[1]) - 0xDC00);
    consumed = 2;
    return true;
}

// Writes the UTF-8 form of `codePoint` (at most 0x10FFFF; a surrogate gets its
// three-byte form) to `out`, which has room for 4; returns the bytes written.
inline std::size_t EncodeUtf8(char32_t codePoint, char* out) {
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

// Writes the UTF-16 form of `codePoint` (at most 0x10FFFF) to `out`, which has
// room for 2; returns the units written.
inline std::size_t EncodeUtf16(char32_t codePoint, char16_t* out) {
    if (codePoint < 0x10000) {
        out[0] = static_cast<char16_t>(codePoint);
        return 1;
    }
    codePoint -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    return 2;
}

}  // namespace zel::platform::utf
