/*
 * Converts strings between UTF-8 and UTF-16 and lowercases single UTF-16 units. Both conversion
 * calls check their arguments, work out the input size and hand over to one shared loop, which
 * decodes a code point, re-encodes it and appends it to a sink. The sink either stores the units
 * or just counts them, so a caller can ask for the size first and convert in a second call.
 */
#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <string_view>

#include "win32/unicode.h"
#include "zel_platform/utf_codec.h"

namespace {

using zel::platform::utf::DecodeUtf16;
using zel::platform::utf::EncodeUtf16;
using zel::platform::utf::EncodeUtf8;
using zel::platform::utf::IsSurrogate;
using zel::platform::utf::replacementCharacter;

bool DecodeUtf8(std::string_view text, char32_t& codePoint, std::size_t& consumed) {
    return zel::platform::utf::DecodeUtf8(text, codePoint, consumed);
}

// Writes the encoded units to `output` while they fit; counts them always.
template <class Unit>
class Sink {
public:
    Sink(Unit* output, int capacity) : output_(output), capacity_(static_cast<std::size_t>(capacity)) {}
    bool Append(const Unit* units, std::size_t count) {
        if (output_) {
            // A character is stored whole or not at all: with capacity 3 and 2 units written, a
            // two-unit character fails, while the first 2 units stay in the output.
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
    // Capacity 0 drops the output pointer, which puts the sink in counting mode, where it cannot
    // run out of room.
    Sink<Unit> sink(capacity == 0 ? nullptr : output, capacity);
    while (!text.empty()) {
        char32_t codePoint;
        std::size_t consumed;
        if (!decode(text, codePoint, consumed)) {
            if (flags & strictFlag) return Fail(ERROR_NO_UNICODE_TRANSLATION);
            codePoint = replacement;
        }
        // Also runs after a failed decode, so the decoder must set `consumed` above zero even
        // then, or the loop would not advance.
        text.remove_prefix(consumed);
        Unit units[4];
        if (!sink.Append(units, encode(codePoint, units))) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return static_cast<int>(sink.Written());
}

locale_t LowerCaseLocale() {
    // Created once and kept for the life of the process; a failed creation is kept too, as a null
    // locale.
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
    // Length -1 takes in the terminator, so "ab" converts as 3 units and the result is terminated
    // as well.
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
    // Half of a surrogate pair is no character by itself, so it has no case to map.
    if (IsSurrogate(character)) return character;
    if (character < 0x80) return (character >= u'A' && character <= u'Z') ? WCHAR(character + 32) : character;
    const locale_t locale = LowerCaseLocale();
    if (locale == static_cast<locale_t>(0)) return character;
    const wint_t lower = towlower_l(static_cast<wint_t>(character), locale);
    // A result that does not fit one UTF-16 unit is dropped in favour of the input.
    return lower <= 0xFFFF ? static_cast<WCHAR>(lower) : character;
}
