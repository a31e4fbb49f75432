/*
 * Checks GUID creation, the clock in FILETIME form and thread ids by properties that hold on each
 * run, since the values themselves cannot be known beforehand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "win32/guid.h"
#include "win32/thread.h"
#include "win32/time.h"

namespace {

TEST(GuidTest, GuidsAreRandomVersionFour) {
    GUID first{}, second{};
    ASSERT_EQ(CoCreateGuid(&first), S_OK);
    ASSERT_EQ(CoCreateGuid(&second), S_OK);
    EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(first.Data3 >> 12, 4);
    EXPECT_EQ(first.Data4[0] & 0xC0, 0x80);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(SystemTimeTest, CountsHundredNanosecondsSince1601) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t intervals = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    // Ten million intervals of 100 ns make one second, and 11644473600 seconds lie between 1601
    // and 1970.
    const auto unixSeconds = static_cast<std::int64_t>(intervals / 10000000) - 11644473600LL;
    EXPECT_LE(std::llabs(unixSeconds - static_cast<std::int64_t>(std::time(nullptr))), 2);
}

TEST(ThreadTest, ThreadIdsDifferBetweenThreads) {
    const DWORD mine = GetCurrentThreadId();
    DWORD other = mine;
    // The join orders the write to `other` before the comparison, and starting from `mine` makes a
    // missing write fail the test.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

}  // namespace
