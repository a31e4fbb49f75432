/*
 * Pins the two translations around result codes: from a code to its display text, and from a Win32
 * error number to a code. Both tests walk a table of literal inputs and expected outputs through
 * one function, so a changed row fails on its own and the message prints the input in hex. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "encryption/crypto_disk/result_codes.h"
#include "frame/result_text.h"
#include "frame/win32_result.h"

namespace {

struct TextCase {
    std::uint32_t code;
    const char* text;
};

TEST(ResultCodeText, GeneralAndPlatformTablesAndUnknownCodes) {
    // The bits between the low half and the top bit choose the table. 0x80010116 holds 1 there and
    // gets the platform fallback, while 0x80020102 holds 2 and 0x80070005 holds 7, so both end at
    // the general fallback.
    const TextCase cases[] = {
        {0x00000000, "No error"},
        {0x00000001, "False"},
        {0x80000001, "Interface not supported"},
        {0x80000043, "Not implemented"},
        {0x8000004A, "Not matched"},
        {0x80000072, "Unknown exception"},
        {0x80000100, "Class not found"},
        {0x80000221, "Operation timeout"},
        {0x80010100, "Unspecified platform error"},
        {0x80010105, "Already exists"},
        {0x80010110, "Cannot open an anonymous level security token"},
        {0x80010111, "Password is invalid"},
        {0x80010115, "Memory mapping failed"},
        // Platform codes without a row, with bits 16-30 holding 1 (also without the top bit).
        {0x80010116, "Unknown platform result code"},
        {0x00010000, "Unknown platform result code"},
        // Everything else comes from the general table.
        {0x80000073, "Unknown result code"},
        {0x80070005, "Unknown result code"},
        {0xAF160006, "Unknown result code"},
        {0x00000002, "Unknown result code"},
        {0x80020102, "Unknown result code"},
    };
    for (const TextCase& testCase : cases) {
        EXPECT_STREQ(zel::ResultCodeText(zel::MakeResult(testCase.code)), testCase.text) << std::hex << testCase.code;
    }
}

struct MappingCase {
    std::uint32_t error;
    std::uint32_t result;
};

TEST(ResultFromWin32Error, MapsEveryRowAndTheRulesForOtherValues) {
    // Several errors may share one result, such as 80 and 183, so the mapping cannot be reversed.
    // Error 1323 is 0x52B and has no row, which gives 0x8007052B; passing that value in again
    // returns it unchanged. 0x80170002 differs from the wrapped form in its upper half, so its low
    // half 2 is not looked up.
    const MappingCase cases[] = {
        {0, 0},
        {1, 0x80000042},        {50, 0x80000042},
        {2, 0x80010102},        {3, 0x80010103},         {53, 0x80010103},     {267, 0x80010103},
        {5, 0x80000045},        {6, 0x80010101},         {8, 0x80000041},      {21, 0x80000063},
        {24, 0x8000005C},       {31, 0x8000004B},        {32, 0x80010104},     {33, 0x80010104},
        {80, 0x80010105},       {183, 0x80010105},       {87, 0x80000046},     {160, 0x80000046},
        {111, 0x80000044},      {122, 0x80000044},       {234, 0x80000044},    {112, 0x80000062},
        {123, 0x80010109},      {126, 0x80010112},       {127, 0x80010107},    {393, 0x80010114},
        {637, 0x80010113},      {995, 0x80000051},       {1168, 0x8000004C},   {1347, 0x80010110},
        {1413, 0x8000005E},     {1450, 0x8000006C},      {1460, 0x80000221},   {14001, 0x80010108},
        // Without a row of their own: wrapped into 0x8007xxxx.
        {4, 0x80070004},        {1323, 0x8007052B},      {0xFFFF, 0x8007FFFF},
        // 0x10000 or more with the top bit clear.
        {0x00010000, 0},        {0x7FFFFFFF, 0},
        // A wrapped Windows error maps as its low half.
        {0x80070002, 0x80010102}, {0x80070005, 0x80000045}, {0x8007052B, 0x8007052B},
        // Any other value with the top bit set.
        {0x80000001, 0x80010100}, {0x80010102, 0x80010100}, {0x80170002, 0x80010100}, {0xFFFFFFFF, 0x80010100},
    };
    for (const MappingCase& testCase : cases) {
        // The cast brings the result to the unsigned type of the table, so values with the top bit
        // set compare bit for bit.
        EXPECT_EQ(static_cast<std::uint32_t>(zel::ResultFromWin32Error(testCase.error)), testCase.result)
            << "error " << std::hex << testCase.error;
    }
}

}  // namespace
