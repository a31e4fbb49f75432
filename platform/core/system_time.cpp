/*
 * Reads the realtime clock and writes it as a FILETIME, the count of 100-nanosecond intervals
 * since 1601.
 */
#include <time.h>

#include <cstdint>

#include "win32/time.h"

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t secondsFrom1601To1970 = 11644473600ull;
constexpr std::uint64_t intervalsPerSecond = 10000000ull;

}  // namespace

ZEL_PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME systemTime) {
    if (!systemTime) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The epoch shift is added in seconds, before scaling, so the Unix epoch itself comes out as
    // 116444736000000000.
    const std::uint64_t intervals = (static_cast<std::uint64_t>(now.tv_sec) + secondsFrom1601To1970) * intervalsPerSecond +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 100;
    systemTime->dwLowDateTime = static_cast<DWORD>(intervals);
    systemTime->dwHighDateTime = static_cast<DWORD>(intervals >> 32);
}
