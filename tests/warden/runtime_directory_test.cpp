// Where a warden keeps its runtime directories when none is configured: never
// at the root or below the working directory, whatever XDG_RUNTIME_DIR says.
#include "warden/fuse/runtime_directory.h"

#include <gtest/gtest.h>

namespace encryption::warden {
namespace {

TEST(RuntimeDirectoryTest, DefaultBaseIgnoresAnUnusableRuntimeDirectory) {
    struct Case {
        uid_t user;
        const char* runtimeDirectory;
        std::string base;
    } cases[] = {
        {1000, "/run/user/1000", "/run/user/1000/zel-warden"},
        {1000, nullptr, "/tmp/zel-warden-1000"},
        {1000, "", "/tmp/zel-warden-1000"},
        {1000, "/", "/tmp/zel-warden-1000"},
        {1000, "relative/dir", "/tmp/zel-warden-1000"},
        {1000, "/run/user/with space", "/tmp/zel-warden-1000"},
        {0, "/run/user/0", "/run/zel-warden"},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(RuntimeDirectory::DefaultBaseFor(entry.user, entry.runtimeDirectory), entry.base)
            << (entry.runtimeDirectory ? entry.runtimeDirectory : "(unset)");
    }
}

}  // namespace
}  // namespace encryption::warden
