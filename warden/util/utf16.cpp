/*
 * Converts UTF-16 to UTF-8 strictly, joining surrogate pairs into one code point before encoding.
 * The result is built in a local string, so the output is untouched when the input is rejected.
 */
#include "warden/util/utf16.h"

namespace encryption::warden {

namespace {

// Picks one to four bytes by the size of the code point: 0x20AC takes three and becomes E2 82 AC.
void AppendCodePoint(char32_t point, std::string& out) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view text, std::string* utf8) {
    std::string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char16_t unit = text[index];
        // A zero would end the path early wherever it is read as a C string.
        if (unit == 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (index + 1 >= text.size() || text[index + 1] < 0xDC00 || text[index + 1] > 0xDFFF) return false;
            const char16_t low = text[++index];
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            AppendCodePoint(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00), out);
            continue;
        }
        AppendCodePoint(unit, out);
    }
    *utf8 = std::move(out);
    return true;
}

}  // namespace encryption::warden
