/*
 * Checks that memory holding secrets is zeroed before it is given back, that Wipe clears a whole
 * allocation, and that the pages stay out of core dumps and in RAM. An observer is told of each
 * release while the memory is still readable; it records address, size and whether all bytes were
 * zero. Tests remember an address, let the container release it, and then look up the record. Page
 * properties are read from /proc/self/smaps instead.
 */
#include "zel_platform/secret_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zel::platform::SecretBytes;
using zel::platform::SecretVector;

// The address is kept as a number, because the memory is gone by the time a test reads the record.
struct Released {
    std::uintptr_t address;
    std::size_t bytes;
    bool zeroed;
};

std::mutex releasedLock;
std::vector<Released> released;

// The bytes must be examined here, before the release goes ahead. Records go into an ordinary
// vector, so storing one does not itself cause another observed release.
void Observe(const void* memory, std::size_t bytes) {
    const auto* first = static_cast<const unsigned char*>(memory);
    const bool zeroed = std::all_of(first, first + bytes, [](unsigned char byte) { return byte == 0; });
    const std::lock_guard<std::mutex> guard(releasedLock);
    released.push_back({reinterpret_cast<std::uintptr_t>(memory), bytes, zeroed});
}

class SecretBytesTest : public testing::Test {
protected:
    void SetUp() override {
        released.clear();
        ZelSetSecretReleaseObserver(&Observe);
    }
    void TearDown() override { ZelSetSecretReleaseObserver(nullptr); }

    // Returns the earliest record for the address. The pointer refers into the vector, so it is
    // valid only until the next release is recorded.
    static const Released* ReleaseOf(const void* memory) {
        const std::lock_guard<std::mutex> guard(releasedLock);
        for (const Released& region : released)
            if (region.address == reinterpret_cast<std::uintptr_t>(memory)) return &region;
        return nullptr;
    }
};

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string VmFlagsOf(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream fields(line);
        // Tells a mapping's header from its attribute lines. In "7f00-8000 rw-p 0 00:00 0" the
        // first space comes before the first colon, while in "Rss: 4 kB" the colon comes first.
        if (line.find(':') > line.find(' ') && fields >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= target && target < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            // Leaves a space on both sides of every flag, so a search for " dd " matches a whole
            // flag.
            return line.substr(8) + " ";
        }
    }
    return "";
}

TEST_F(SecretBytesTest, MemoryIsZeroedWhenReleasedAndWhenTheVectorGrows) {
    const void* first = nullptr;
    const void* grown = nullptr;
    {
        SecretBytes secret(100, 0xA5);
        first = secret.data();
        // 100 bytes cannot grow to three pages in place, so the contents move and the old memory
        // is released. Both fill values are non-zero, so zeros can only come from the wiping.
        secret.resize(3 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0x5A);  // a larger mapping
        grown = secret.data();
        ASSERT_NE(first, grown);
        const Released* old = ReleaseOf(first);
        ASSERT_NE(old, nullptr) << "growth gave the old memory back";
        EXPECT_TRUE(old->zeroed) << "the old copy was left behind";
    }
    // The vector was destroyed at the end of the scope, which released its last memory.
    const Released* last = ReleaseOf(grown);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->zeroed);
    EXPECT_EQ(last->bytes % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0u) << "whole pages";
}

TEST_F(SecretBytesTest, WipeZeroesAllThatWasAllocated) {
    const std::u16string_view words = u"correct horse";
    SecretVector<char16_t> text(words.begin(), words.end());
    // Nine of the 13 characters are now beyond the size but still in memory, where clearing only
    // the live elements would miss them.
    text.resize(4);  // the tail stays in the allocation
    const char16_t* data = text.data();
    const std::size_t capacity = text.capacity();
    zel::platform::Wipe(text);
    EXPECT_TRUE(text.empty());
    // Reading through the old pointer relies on Wipe keeping the allocation.
    EXPECT_TRUE(std::all_of(data, data + capacity, [](char16_t unit) { return unit == 0; }));
}

// The sanitizers' runtimes turn mlock into a call that does nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool mlockWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces sanitizers through macros and Clang through __has_feature. That test is nested
// because a compiler without __has_feature could not parse it in the same condition.
constexpr bool mlockWorks = false;
#else
constexpr bool mlockWorks = true;
#endif
#else
constexpr bool mlockWorks = true;
#endif

TEST_F(SecretBytesTest, MemoryIsOutOfCoreDumpsAndLockedWhereAllowed) {
    const SecretBytes secret(64, 1);
    const std::string flags = VmFlagsOf(secret.data());
    ASSERT_FALSE(flags.empty()) << "no mapping in /proc/self/smaps holds the secret";
    // "dd" marks a mapping left out of core dumps, and "lo" below marks one locked in RAM.
    EXPECT_NE(flags.find(" dd "), std::string::npos) << "VmFlags:" << flags;
    // The skips come after the core dump check, so that part is still tested in every build and
    // for every user.
    if (!mlockWorks) GTEST_SKIP() << "a sanitizer build ignores mlock";
    if (::geteuid() != 0) GTEST_SKIP() << "locking is only certain for root; RLIMIT_MEMLOCK may refuse it";
    EXPECT_NE(flags.find(" lo "), std::string::npos) << "VmFlags:" << flags;
}

}  // namespace
