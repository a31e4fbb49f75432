/*
 * Translates Win32 error numbers, plain or wrapped in an HRESULT, into the frame's result codes.
 * ResultFromWin32Error unwraps the number and FromPlainError looks it up in a constant table.
 */
#include "frame/win32_result.h"

#include <algorithm>
#include <iterator>

namespace zel {
namespace {

struct ErrorResult {
    std::uint32_t error;
    std::uint32_t result;
};

// Several errors may share one result, such as 32 and 33, so the original number cannot be
// recovered from a mapped code.
constexpr ErrorResult win32Results[] = {
    {0, 0},
    {1, 0x80000042},     {50, 0x80000042},
    {2, 0x80010102},
    {3, 0x80010103},     {53, 0x80010103},    {267, 0x80010103},
    {5, 0x80000045},
    {6, 0x80010101},
    {8, 0x80000041},
    {21, 0x80000063},
    {24, 0x8000005C},
    {31, 0x8000004B},
    {32, 0x80010104},    {33, 0x80010104},
    {80, 0x80010105},    {183, 0x80010105},
    {87, 0x80000046},    {160, 0x80000046},
    {111, 0x80000044},   {122, 0x80000044},   {234, 0x80000044},
    {112, 0x80000062},
    {123, 0x80010109},
    {126, 0x80010112},
    {127, 0x80010107},
    {393, 0x80010114},
    {637, 0x80010113},
    {995, 0x80000051},
    {1117, 0x80000059},
    {1168, 0x8000004C},
    {1347, 0x80010110},
    {1413, 0x8000005E},
    {1450, 0x8000006C},
    {1460, 0x80000221},
    {14001, 0x80010108},
};

result_t FromPlainError(std::uint32_t error) {
    const auto* found = std::find_if(std::begin(win32Results), std::end(win32Results),
                                     [error](const ErrorResult& entry) { return entry.error == error; });
    // An error without a row is passed to MakeWin32Result with its number, not folded into a
    // general code.
    return found == std::end(win32Results) ? MakeWin32Result(error) : MakeResult(found->result);
}

}  // namespace

result_t ResultFromWin32Error(std::uint32_t error) noexcept {
    if (error & 0x80000000u) {
        // Facility 7 marks an HRESULT that wraps a Win32 error. 0x80070005 has 7 in these bits, so
        // its low half, 5, is looked up and gives 0x80000045. Failures of other facilities become
        // ePlatformUnspecified.
        const bool wrappedWin32 = ((error >> 16) & 0xFFFu) == 7;
        return wrappedWin32 ? FromPlainError(error & 0xFFFFu) : ePlatformUnspecified;
    }
    if (error >= 0x10000u) return sOk;
    return FromPlainError(error);
}

}  // namespace zel
