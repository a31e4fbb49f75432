// UTF-8 and UTF-16 conversion and lower casing of UTF-16 code units.
//
// Narrow text on this platform is UTF-8, so the code pages CP_ACP and CP_UTF8
// are both UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win32/base.h"

inline constexpr unsigned CP_ACP = 0;
inline constexpr unsigned CP_UTF8 = 65001;
// Makes invalid input (bytes that are not UTF-8, an unpaired surrogate) fail
// with ERROR_NO_UNICODE_TRANSLATION; without it such input becomes U+FFFD
// (or "?" towards narrow text).
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Converts `length` bytes (-1: up to and including the terminating zero) to
// UTF-16. With `capacity` 0 returns the number of code units needed; else the
// number written. 0 on failure: ERROR_INSUFFICIENT_BUFFER,
// ERROR_NO_UNICODE_TRANSLATION, ERROR_INVALID_PARAMETER (code page, null,
// negative length other than -1).
ZEL_PLATFORM_API int MultiByteToWideChar(unsigned codePage, DWORD flags, LPCSTR text, int length, LPWSTR output,
                                         int capacity);
// The reverse direction; `defaultChar` and `usedDefaultChar` must be null, as
// for CP_UTF8 on Windows.
ZEL_PLATFORM_API int WideCharToMultiByte(unsigned codePage, DWORD flags, LPCWSTR text, int length, char* output,
                                         int capacity, LPCSTR defaultChar, BOOL* usedDefaultChar);

// The simple lower-case mapping of one code unit (surrogates stay as they are).
ZEL_PLATFORM_API WCHAR ZelCharLower(WCHAR character);

// towlower for UTF-16 code units, as the C runtime offers it for wchar_t.
inline char16_t towlower(char16_t character) { return ZelCharLower(character); }

namespace zel::platform {

// Strict conversions: nullopt for invalid input (last error
// ERROR_NO_UNICODE_TRANSLATION).

inline std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
    if (text.empty()) return std::string();
    const int units = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, nullptr, 0, nullptr,
                                           nullptr);
    if (needed == 0) return std::nullopt;
    std::string result(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, result.data(), needed, nullptr, nullptr);
    return result;
}

inline std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    if (text.empty()) return std::u16string();
    const int bytes = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::u16string result(static_cast<std::size_t>(needed), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, result.data(), needed);
    return result;
}

}  // namespace zel::platform
