// A pinned path keeps reaching the directory it was pinned in, also after
// that directory's name is swapped for a link to another user's directory
// that holds a file of the same name.
#include "pinned_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tools_test {
namespace {

namespace fs = std::filesystem;
using cryptodisk::PinnedPath;

// Sets up two directories, "own" and "theirs", that each hold a disk.cd containing the directory's
// name. The same file name on both sides means that only the file's identity can tell which
// directory a path reached.
class PinnedPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in this buffer, so the string must be writable and holds the
        // real name afterwards.
        std::string pattern = (fs::temp_directory_path() / "pinned-path-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* directory : {"own", "theirs"}) {
            fs::create_directory(root_ / directory);
            std::ofstream(root_ / directory / "disk.cd") << directory;
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    // Follows symbolic links, as opening the path would, and answers 0 when the path leads
    // nowhere.
    static ino_t InodeOf(const fs::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    }

    fs::path root_;
};

TEST_F(PinnedPathTest, ReachesThePinnedDirectoryAfterItsNameLeadsElsewhere) {
    // Taken before the swap; a rename keeps the inode, so this number identifies the file wherever
    // its directory goes.
    const ino_t own = InodeOf(root_ / "own" / "disk.cd");
    PinnedPath pinned;
    ASSERT_EQ(PinnedPath::Pin((root_ / "own" / "disk.cd").string(), &pinned), zel::sOk);
    EXPECT_EQ(pinned.Name(), "disk.cd");
    EXPECT_EQ(InodeOf(pinned.Path()), own);

    // The old name must be free before the link can take it.
    fs::rename(root_ / "own", root_ / "own-moved");
    fs::create_directory_symlink(root_ / "theirs", root_ / "own");
    ASSERT_NE(InodeOf(root_ / "own" / "disk.cd"), own) << "the name now leads to the other file";

    EXPECT_EQ(InodeOf(pinned.Path()), own);
    // Resolving the pinned path yields the directory's new name, not the one it was pinned under.
    EXPECT_EQ(fs::canonical(pinned.Path()), fs::canonical(root_ / "own-moved" / "disk.cd"));
}

// Malformed paths give eInvalidPathName. For well-formed ones the error tells a directory that
// does not exist (eFileNotFound) from a parent that is no directory (ePathNotFound).
TEST_F(PinnedPathTest, APathWithoutADirectoryToPinIsRefused) {
    std::ofstream(root_ / "file") << "not a directory";
    const struct {
        const char* what;
        std::string path;
        zel::result_t expected;
    } cases[] = {
        {"relative", "own/disk.cd", zel::eInvalidPathName},
        {"no last name", (root_ / "own").string() + "/", zel::eInvalidPathName},
        {"ends in ..", (root_ / "own" / "..").string(), zel::eInvalidPathName},
        {"the root", "/", zel::eInvalidPathName},
        {"missing directory", (root_ / "missing" / "disk.cd").string(), zel::eFileNotFound},
        {"a file for a directory", (root_ / "file" / "disk.cd").string(), zel::ePathNotFound},
    };
    for (const auto& test : cases) {
        PinnedPath pinned;
        EXPECT_EQ(PinnedPath::Pin(test.path, &pinned), test.expected) << test.what;
    }
}

}  // namespace
}  // namespace tools_test
