/*
 * Drives the UTF-8 and UTF-16 conversions from two sides. The optional-returning helpers are
 * strict: malformed input yields nullopt and a last error, while an empty string is a valid
 * result. The Win32-style calls with flags of 0 are lenient and replace bad input, and they also
 * follow the buffer size rules checked near the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "win32/unicode.h"

namespace {

using zel::platform::Utf16ToUtf8;
using zel::platform::Utf8ToUtf16;

TEST(UnicodeTest, ValidTextRoundTrips) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // The last row splits its literals because a hex escape takes in each hex digit that follows,
    // so an adjoining `b` would become part of it.
    const Case cases[] = {
        {"", u""},
        {"vault.cd", u"vault.cd"},
        {"\xC3\xA4\xC3\xB6", u"\u00E4\u00F6"},                     // two-byte sequences
        {"\xE2\x82\xAC", u"\u20AC"},                               // three bytes
        {"\xF0\x9F\x94\x92", u"\xD83D\xDD12"},                     // surrogate pair, four bytes
        {"a\xF4\x8F\xBF\xBF" "b", std::u16string(u"a\xDBFF\xDFFF" u"b")},  // the last code point
    };
    for (const Case& row : cases) {
        EXPECT_EQ(Utf16ToUtf8(row.utf16), row.utf8);
        EXPECT_EQ(Utf8ToUtf16(row.utf8), row.utf16);
    }
}

TEST(UnicodeTest, InvalidUtf8IsReported) {
    const std::string invalid[] = {
        "\x80",              // continuation without lead
        "\xC3",              // truncated
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above 0x10FFFF
        "ab\xFF",
    };
    for (const std::string& text : invalid) {
        // Cleared for each row, so that the error of the row before cannot satisfy the check.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(Utf8ToUtf16(text), std::nullopt) << testing::PrintToString(text);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(UnicodeTest, UnpairedSurrogatesAreReported) {
    const std::u16string invalid[] = {u"\xD800", std::u16string(u"a\xDC00"), std::u16string(u"\xD800" u"a"),
                                      std::u16string(u"\xDC00\xD800")};
    for (const std::u16string& text : invalid) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(Utf16ToUtf8(text), std::nullopt);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(UnicodeTest, LenientConversionReplacesInvalidInput) {
    char16_t wide[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", 3, wide, 8), 3);
    EXPECT_EQ(std::u16string(wide, 3), u"a\uFFFDb");
    char narrow[8];
    const char16_t lone[] = {u'x', 0xD800, u'y'};
    // The lone surrogate becomes a one-byte '?', not the three bytes of U+FFFD, so three units
    // give three bytes.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, narrow, 8, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(narrow, 3), "x?y");
}

TEST(UnicodeTest, BufferSizesFollowTheWindowsConvention) {
    // A length of -1 measures up to and including the terminator, and a null buffer of size 0 only
    // asks for the size: 3 + 1 = 4.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);  // with the terminator
    char16_t small[2];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The last error still holds ERROR_INSUFFICIENT_BUFFER here, so the next check passes only if
    // this call sets its own.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(UnicodeTest, LowerCasesCodeUnits) {
    EXPECT_EQ(towlower(u'Q'), u'q');
    EXPECT_EQ(towlower(u'q'), u'q');
    EXPECT_EQ(towlower(u'\\'), u'\\');
    EXPECT_EQ(towlower(u'\u00C4'), u'\u00E4');
    EXPECT_EQ(towlower(u'\u0416'), u'\u0436');
    EXPECT_EQ(towlower(char16_t(0xD83D)), char16_t(0xD83D));
}

}  // namespace
