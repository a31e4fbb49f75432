/*
 * Follows real descriptors through construction, move, assignment, release and explicit close,
 * asking the kernel after the steps that matter whether the number is still open.
 */
#include "zel_platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

using zel::platform::UniqueFd;

// F_GETFD fails on a closed number. Numbers are reused, so ask before anything else opens a
// descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverPathOwnershipTakes) {
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        UniqueFd owner(first);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.Valid());
        EXPECT_EQ(moved.Get(), first);
        UniqueFd assigned(second);
        assigned = std::move(moved);  // closes `second`
        EXPECT_FALSE(IsOpen(second));
        EXPECT_TRUE(IsOpen(first));
    }
    EXPECT_FALSE(IsOpen(first)) << "the last owner closes it";

    const int third = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd released(third);
    EXPECT_EQ(released.Release(), third);
    EXPECT_FALSE(released.Valid());
    EXPECT_TRUE(IsOpen(third)) << "a released descriptor is the caller's";
    // `released` no longer owns the number, so a second wrapper may take it without a double
    // close.
    UniqueFd closing(third);
    EXPECT_EQ(closing.Close(), 0);
    EXPECT_FALSE(IsOpen(third));
    EXPECT_EQ(closing.Close(), 0) << "closing an empty wrapper is nothing to report";
}

}  // namespace
