#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <string_view>

#include "win32/unicode.h"

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes one UTF-8 sequence at the start of `text` (not empty); returns the
// code point and the bytes consumed, or false for an invalid sequence
// (consumed then covers the bad bytes). Overlong forms, surrogates and values
// above 0x10FFFF are invalid.
bool DecodeUtf8(std::string_view text, char32_t& codePoint, std::size_t& consumed) {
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
    return codePoint >= minimum && codePoint <= 0x10FFFF && !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
}

// Decodes one code point from UTF-16 (not empty); false for an unpaired
// surrogate, which is consumed alone.
bool DecodeUtf16(std::u16string_view text, char32_t& codePoint, std::size_t& consumed) {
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

std::size_t EncodeUtf8(char32_t codePoint, char* out) {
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

std::size_t EncodeUtf16(char32_t codePoint, char16_t* out) {
    if (codePoint < 0x10000) {
        out[0] = static_cast<char16_t>(codePoint);
        return 1;
    }
    codePoint -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    return 2;
}

// Writes the encoded units to `output` while they fit; counts them always.
template <class Unit>
class Sink {
public:
    Sink(Unit* output, int capacity) : output_(output), capacity_(static_cast<std::size_t>(capacity)) {}
    bool Append(const Unit* units, std::size_t count) {
        if (output_) {
            if (written_ + count > capacity_) return false;
            std::memcpy(output_ + written_, units, count * sizeof(Unit));
        }
        written_ += count;
        return true;
    }
    std::size_t Written() const { return written_; }

private:
    Unit* output_;
    std::size_t capacity_;
    std::size_t written_ = 0;
};

bool IsSupportedCodePage(unsigned codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

template <class Text, class Unit, class Decode, class Encode>
int Convert(Text text, DWORD strictFlag, DWORD flags, Unit* output, int capacity, Decode decode, Encode encode,
            char32_t replacement) {
    Sink<Unit> sink(capacity == 0 ? nullptr : output, capacity);
    while (!text.empty()) {
        char32_t codePoint;
        std::size_t consumed;
        if (!decode(text, codePoint, consumed)) {
            if (flags & strictFlag) return Fail(ERROR_NO_UNICODE_TRANSLATION);
            codePoint = replacement;
        }
        text.remove_prefix(consumed);
        Unit units[4];
        if (!sink.Append(units, encode(codePoint, units))) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return static_cast<int>(sink.Written());
}

locale_t LowerCaseLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

ZEL_PLATFORM_API int MultiByteToWideChar(unsigned codePage, DWORD flags, LPCSTR text, int length, LPWSTR output,
                                         int capacity) {
    if (!IsSupportedCodePage(codePage) || !text || length < -1 || length == 0 || capacity < 0 ||
        (capacity > 0 && !output)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::size_t size = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
    return Convert(std::string_view(text, size), MB_ERR_INVALID_CHARS, flags, output, capacity, DecodeUtf8,
                   EncodeUtf16, replacementCharacter);
}

ZEL_PLATFORM_API int WideCharToMultiByte(unsigned codePage, DWORD flags, LPCWSTR text, int length, char* output,
                                         int capacity, LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (!IsSupportedCodePage(codePage) || !text || length < -1 || length == 0 || capacity < 0 ||
        (capacity > 0 && !output) || defaultChar || usedDefaultChar) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::size_t size =
        length == -1 ? std::char_traits<char16_t>::length(text) + 1 : static_cast<std::size_t>(length);
    return Convert(std::u16string_view(text, size), WC_ERR_INVALID_CHARS, flags, output, capacity, DecodeUtf16,
                   EncodeUtf8, U'?');
}

ZEL_PLATFORM_API WCHAR ZelCharLower(WCHAR character) {
    if (IsHighSurrogate(character) || IsLowSurrogate(character)) return character;
    if (character < 0x80) return (character >= u'A' && character <= u'Z') ? WCHAR(character + 32) : character;
    const locale_t locale = LowerCaseLocale();
    if (locale == static_cast<locale_t>(0)) return character;
    const wint_t lower = towlower_l(static_cast<wint_t>(character), locale);
    return lower <= 0xFFFF ? static_cast<WCHAR>(lower) : character;
}
