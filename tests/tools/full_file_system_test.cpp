// The programs on a small file system of the test's own that fills up: what
// needs new space fails with the sentence that names the full file system
// and its exit code, what rewrites the disk's own blocks still works, nothing
// is lost, and a format that ran out of space gives the space back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "older_format_disk.h"
#include "program_runner.h"
#include "small_file_system.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

// The exit code expected of create, convert and format alike once the file system has no room
// left.
constexpr int exitNoSpace = 11;

// Gives each test its own small file system and its own state directory. The daemon stays unset
// unless a test starts one, and Run picks its global options by that. Programs that run without a
// daemon work on the state directory directly.
class FullFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // 24 MiB holds the 4M disk and the older-format images used below, but not the data of the
        // 64M sparse disk.
        small_ = zel_test::SmallFileSystem::Mount(24 * 1024 * 1024, &why);
        // A skip here still leads to TearDown, which then finds state_ empty and removes nothing.
        if (!small_) GTEST_SKIP() << why;
        // The process id and the test name keep tests that run at the same time out of each
        // other's state.
        state_ = fs::temp_directory_path() / ("full-fs-state-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(state_);
        fs::permissions(state_, fs::perms::owner_all);
    }
    void TearDown() override {
        // Destroying the daemon object stops the process and waits for it, so nothing uses the
        // state directory any more when it is removed.
        daemon_.reset();
        if (!state_.empty()) fs::remove_all(state_);
    }

    ProgramResult Run(std::vector<std::string> arguments, const std::string& input = "") {
        std::vector<std::string> global = {"--state-dir", state_.string(), "--password-stdin"};
        // With a daemon the socket replaces the state directory, so the command goes to the
        // process that already holds that state.
        if (daemon_) global = {"--socket", Socket(), "--password-stdin"};
        // Global options come before the command: {"info", disk} becomes --state-dir DIR
        // --password-stdin info disk.
        arguments.insert(arguments.begin(), global.begin(), global.end());
        return RunProgram(CRYPTODISK_PATH, arguments, {input, std::nullopt});
    }
    std::string Socket() const { return (state_ / "cryptodiskd.sock").string(); }
    // Only the beginning of the message, to be searched for within standard error; it must name
    // both the mount point and the file.
    std::string NoSpaceSentence(const std::string& path) const {
        return "The file system at " + small_->Path() + ", which holds " + path + ", has not enough free space";
    }

    std::unique_ptr<zel_test::SmallFileSystem> small_;
    fs::path state_;
    std::unique_ptr<BackgroundProgram> daemon_;
};

TEST_F(FullFileSystemTest, WhatNeedsNewSpaceIsRefusedByNameAndWhatRewritesTheDiskWorks) {
    const std::string disk = small_->File("vault.cd");
    const std::string older = small_->File("old.img");
    // Both disks are made before Fill, since afterwards nothing that needs a new block can be
    // written.
    ASSERT_EQ(Run({"create", disk, "--size", "4M"}, "secret\n").exitCode, 0);
    WriteOlderFormatDisk(older, "secret");
    small_->Fill();
    // The refusals below prove something only if not a single byte is free.
    ASSERT_EQ(small_->FreeBytes(), 0u);

    const std::string created = small_->File("new.cd");
    // Sparse, so that the refusal does not depend on reserving the full 4M up front.
    const ProgramResult create = Run({"create", created, "--size", "4M", "--sparse"}, "secret\n");
    EXPECT_EQ(create.exitCode, exitNoSpace) << create.err;
    EXPECT_NE(create.err.find(NoSpaceSentence(created)), std::string::npos) << create.err;
    EXPECT_FALSE(fs::exists(created));

    const ProgramResult convert = Run({"convert", older}, "secret\n");
    EXPECT_EQ(convert.exitCode, exitNoSpace) << convert.err;
    EXPECT_NE(convert.err.find("has not enough free space"), std::string::npos) << convert.err;
    // Exit code 10 is what info is expected to answer for an older-format disk, so a lost or
    // already converted file would show here.
    EXPECT_EQ(Run({"info", older}).exitCode, 10) << "the older-format disk is still there to convert";

    // The header's blocks are the disk's own: rewriting them takes no space.
    EXPECT_EQ(Run({"settings", disk, "--auto-activation", "on"}).exitCode, 0);
    // The first line is the current password, the second the new one; the delete below uses the
    // new one and so proves that the change reached the disk.
    EXPECT_EQ(Run({"passwd", disk}, "secret\nnew secret\n").exitCode, 0);
    // The target is on the same full file system, so a rename done by copying the 4M would find no
    // room.
    EXPECT_EQ(Run({"rename", disk, small_->File("moved.cd")}).exitCode, 0);
    const ProgramResult deleted = Run({"delete", small_->File("moved.cd")}, "new secret\n");
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
}

TEST_F(FullFileSystemTest, AConversionThatRunsOutOfSpaceMidwayLeavesTheOlderDiskAndNothingElse) {
    const std::string older = small_->File("old.img");
    // 2 MiB of data against the 512 KiB given to Fill below: the conversion can begin but not
    // finish.
    WriteOlderFormatDisk(older, "secret", 2 * 1024 * 1024);
    const auto before = fs::file_size(older);
    small_->Fill(512 * 1024);
    const ProgramResult convert = Run({"convert", older}, "secret\n");
    EXPECT_EQ(convert.exitCode, exitNoSpace) << convert.err;
    EXPECT_NE(convert.err.find(NoSpaceSentence(older)), std::string::npos) << convert.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(small_->Path())) left.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".filler", "old.img"})) << "no half-converted disk stays";
    EXPECT_EQ(fs::file_size(older), before);
    small_->Unfill();
    // The same command on the same file now succeeds, which shows that space was the only obstacle
    // and that the failed attempt did no damage.
    EXPECT_EQ(Run({"convert", older}, "secret\n").exitCode, 0) << "the older disk converts once there is room";
}

TEST_F(FullFileSystemTest, AFormatThatRunsOutOfSpaceSaysSoAndGivesTheSpaceBack) {
    daemon_ = StartDaemon(Socket(), state_.string());
    ASSERT_TRUE(daemon_);
    const std::string disk = small_->File("vault.cd");
    // 64M is more than the whole 24 MiB file system; this works only because a sparse file takes
    // blocks as they are written.
    ASSERT_EQ(Run({"create", disk, "--size", "64M", "--sparse"}, "secret\n").exitCode, 0)
        << "a sparse disk larger than its file system";
    ASSERT_EQ(Run({"mount", disk, "--letter", "F"}, "secret\n").exitCode, 0);
    if (Run({"info", "--volume", "F"}).out.find("block device:") == std::string::npos) {
        // Unmounted before the skip, so that the daemon does not end with a volume still in use.
        Run({"unmount", disk});
        GTEST_SKIP() << "the warden exposes volumes without a block device on this machine (no FUSE)";
    }
    // Measured after the mount and right before the format, so that the comparison below counts
    // only what the format itself took.
    const std::uint64_t allocated = zel_test::AllocatedBytes(disk);
    const std::uint64_t free = small_->FreeBytes();

    const ProgramResult formatted = Run({"format", disk});
    EXPECT_EQ(formatted.exitCode, exitNoSpace) << formatted.err;
    EXPECT_NE(formatted.err.find(NoSpaceSentence(disk)), std::string::npos) << formatted.err;
    EXPECT_EQ(zel_test::AllocatedBytes(disk), allocated) << "the blocks the format took are given back";
    // The file system's own count also catches space held outside the disk file, such as a
    // leftover temporary file.
    EXPECT_EQ(small_->FreeBytes(), free);

    EXPECT_EQ(Run({"unmount", disk}).exitCode, 0);
    EXPECT_EQ(Run({"mount", disk, "--letter", "F"}, "secret\n").exitCode, 0) << "the disk opens as before";
    EXPECT_EQ(Run({"unmount", disk}).exitCode, 0);
}

}  // namespace
}  // namespace tools_test
