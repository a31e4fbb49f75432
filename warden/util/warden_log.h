// Where the warden writes what it did and why: a level (the tracer's, 300
// failures, 700 course) and one line of narrow text. Empty: nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace encryption::warden {

using WardenLog = std::function<void(std::uint32_t level, std::string_view text)>;

inline constexpr std::uint32_t wardenLogFailure = 300;
inline constexpr std::uint32_t wardenLogCourse = 700;

}  // namespace encryption::warden
