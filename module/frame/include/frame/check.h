// Checks that throw the framework's exceptions. The message of each starts
// with the checking function's qualified name (ZEL_FUNCTION) and a blank,
// followed by the pieces: anything a trace message takes (narrow and UTF-16
// strings, characters, integers, zel::trace::Quoted, Result, Hex, states).
//
//   ZEL_CHECK_RESULT(fileSystem->CreateDirectory(path), zel::trace::Quoted(path), " must NOT exist.");
//   ZEL_CHECK(state == crypto_disk_state::Mounted, "Invalid state: ", state);
#pragma once

#include <cstdint>
#include <string>

#include "frame/exceptions.h"
#include "frame/function_name.h"
#include "frame/trace.h"
#include "frame/win32_result.h"

namespace zel {

// The function name, a blank, then the pieces, as UTF-16.
template <class... Pieces>
string16_t BuildCheckMessage(const char* function, const Pieces&... pieces) {
    std::string text;
    trace::MessageBuilder builder(text);
    builder << function << ' ';
    ((builder << pieces), ...);
    return trace::ToUtf16(text);
}

template <class... Pieces>
[[noreturn]] void ThrowCheckResultFailed(const char* file, std::uint32_t line, result_t result, const char* function,
                                         const Pieces&... pieces) {
    throw CheckResultFailedException(file, line, result, BuildCheckMessage(function, pieces...));
}

template <class... Pieces>
[[noreturn]] void ThrowCheckFailed(const char* file, std::uint32_t line, const char* function,
                                   const Pieces&... pieces) {
    throw CheckFailedException(file, line, BuildCheckMessage(function, pieces...));
}

}  // namespace zel

// Throws CheckResultFailedException with the code when `expression` (a result
// code) is negative; evaluates `expression` once.
#define ZEL_CHECK_RESULT(expression, ...)                                                              \
    do {                                                                                               \
        const ::zel::result_t zelCheckedResult = (expression);                                         \
        if (::zel::Failed(zelCheckedResult))                                                           \
            ::zel::ThrowCheckResultFailed(ZEL_SOURCE_FILE, __LINE__, zelCheckedResult,                 \
                                          ZEL_FUNCTION __VA_OPT__(, ) __VA_ARGS__);                    \
    } while (false)

// Throws CheckResultFailedException with `code` unconditionally.
#define ZEL_THROW_RESULT(code, ...) \
    ::zel::ThrowCheckResultFailed(ZEL_SOURCE_FILE, __LINE__, (code), ZEL_FUNCTION __VA_OPT__(, ) __VA_ARGS__)

// Throws CheckFailedException when `condition` is false.
#define ZEL_CHECK(condition, ...)                                                                        \
    do {                                                                                                 \
        if (!(condition))                                                                                \
            ::zel::ThrowCheckFailed(ZEL_SOURCE_FILE, __LINE__, ZEL_FUNCTION __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)

// For Win32-shaped calls: throws CheckResultFailedException with the mapping
// of the last error when `condition` (usually the call's BOOL) is false.
#define ZEL_CHECK_WIN32(condition, ...)                                                                 \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            const ::zel::result_t zelLastErrorResult = ::zel::ResultFromLastError();                    \
            ::zel::ThrowCheckResultFailed(ZEL_SOURCE_FILE, __LINE__, zelLastErrorResult,                \
                                          ZEL_FUNCTION __VA_OPT__(, ) __VA_ARGS__);                     \
        }                                                                                               \
    } while (false)

// Contract checks of the code itself (mapped to 0x80000073, 0x80000074, 0x80000075).
#define ZEL_REQUIRE(condition)                                                                             \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            throw ::zel::contract::RequireViolation(ZEL_SOURCE_FILE, __LINE__,                             \
                                                    ::zel::BuildCheckMessage(ZEL_FUNCTION, #condition));   \
    } while (false)
#define ZEL_INVARIANT(condition)                                                                           \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            throw ::zel::contract::InvariantViolation(ZEL_SOURCE_FILE, __LINE__,                           \
                                                      ::zel::BuildCheckMessage(ZEL_FUNCTION, #condition)); \
    } while (false)
#define ZEL_ENSURE(condition)                                                                              \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            throw ::zel::contract::EnsureViolation(ZEL_SOURCE_FILE, __LINE__,                              \
                                                   ::zel::BuildCheckMessage(ZEL_FUNCTION, #condition));    \
    } while (false)
