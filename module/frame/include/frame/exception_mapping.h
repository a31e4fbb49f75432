// Turning a caught exception into a result code at an operation's boundary.
//
//   zel::result_t CryptoDiskManagerImpl::Unmount(zel::ConstString16 path) {
//       return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] { ...; return zel::sOk; });
//   }
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "frame/function_name.h"
#include "zel/ref.h"
#include "zel/result.h"
#include "zel/tracer.h"

namespace zel {

// Call inside a catch handler. Answers, in this order: the contract
// violations 0x80000073/74/75; a ResultCodeException its code (0x80000040 for
// 0); any other zel::Exception 0x80000072; std::bad_alloc and
// std::length_error 0x80000041; any other std::exception and anything else
// 0x80000072. Never throws.
result_t MapCurrentExceptionUntraced() noexcept;

// As MapCurrentExceptionUntraced, and first traces one message at `level`:
// the prefix, then the full description of a zel exception chain or `what`
// of a standard exception. Nothing is traced for other types or a null tracer.
result_t MapCurrentException(ITracer* tracer, std::string_view prefix, std::uint32_t level) noexcept;
// The same with a prefix in two pieces (no text is built unless traced).
result_t MapCurrentException(ITracer* tracer, std::string_view prefix, std::string_view prefixTail,
                             std::uint32_t level) noexcept;

template <class T>
result_t MapCurrentException(const Ref<T>& tracer, std::string_view prefix, std::uint32_t level) noexcept {
    return MapCurrentException(static_cast<ITracer*>(tracer.Get()), prefix, level);
}

// Runs `body` (returning a result code, or nothing for sOk) and answers its
// result; whatever it throws is traced at 300 with "<function> " as prefix and
// mapped. Nothing escapes.
template <class Body>
result_t MethodFrame(ITracer* tracer, const char* function, Body&& body) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            body();
            return sOk;
        } else {
            return static_cast<result_t>(body());
        }
    } catch (...) {
        return MapCurrentException(tracer, function, " ", traceLevelFailure);
    }
}

template <class T, class Body>
result_t MethodFrame(const Ref<T>& tracer, const char* function, Body&& body) noexcept {
    return MethodFrame(static_cast<ITracer*>(tracer.Get()), function, std::forward<Body>(body));
}

}  // namespace zel
