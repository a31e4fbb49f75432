/*
 * Checks the host allocator's count of live bytes and blocks, its alignment, and its null answer
 * when an allocation is refused.
 */
#include "host/host_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(AllocatorTest, AccountsLiveBytesAndKeepsAlignment) {
    auto allocator = zel::host::MakeHostObject<zel::host::HostAllocator>();
    void* small = allocator->Allocate(24);
    void* large = allocator->Allocate(4096);
    void* empty = allocator->Allocate(0);
    ASSERT_TRUE(small && large && empty);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % alignof(std::max_align_t), 0u);
    std::memset(large, 0xAB, 4096);
    EXPECT_EQ(allocator->LiveBytes(), 24u + 4096u);
    // The zero-byte block is a real allocation with a pointer to free, though it adds no bytes.
    EXPECT_EQ(allocator->LiveAllocations(), 3u);
    allocator->Free(large);
    EXPECT_EQ(allocator->LiveBytes(), 24u);
    allocator->Free(small);
    allocator->Free(empty);
    // Freeing null must leave both counts alone.
    allocator->Free(nullptr);
    EXPECT_EQ(allocator->LiveBytes(), 0u);
    EXPECT_EQ(allocator->LiveAllocations(), 0u);
}

TEST(AllocatorTest, RefusesWhileFailingAndForImpossibleSizes) {
    auto allocator = zel::host::MakeHostObject<zel::host::HostAllocator>();
    allocator->FailAllocations(true);
    EXPECT_EQ(allocator->Allocate(16), nullptr);
    allocator->FailAllocations(false);
    // Failing is switched off first, so this null comes from the size alone: the largest size_t,
    // to which nothing can be added without wrapping.
    EXPECT_EQ(allocator->Allocate(static_cast<std::size_t>(-1)), nullptr);
    EXPECT_EQ(allocator->LiveBytes(), 0u);
}

}  // namespace
