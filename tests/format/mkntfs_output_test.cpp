// Reading mkntfs's progress and the mount table, the two texts the format
// library depends on.
#include <gtest/gtest.h>

#include "mkntfs_command.h"
#include "mkntfs_progress_parser.h"
#include "mount_table.h"

namespace {

using zel::platform::fmifs::MkntfsProgressParser;
using zel::platform::fmifs::MountTable;

// Imitates a counter that redraws itself: the number is padded to three columns and followed by
// "%", as in "  7%", " 42%" and "100%", so four backspaces always erase the previous value.
std::string ZeroingOutput() {
    std::string output = "Initializing device with zeroes:   0%";
    for (int percent = 0; percent <= 100; ++percent) {
        output += "\b\b\b\b";
        output += (percent < 10 ? "  " : percent < 100 ? " " : "") + std::to_string(percent) + "%";
    }
    return output + " - Done.\nCreating NTFS volume structures.\nmkntfs completed successfully. Have a nice day.\n";
}

TEST(MkntfsProgressParser, ReportsEveryRiseWhereverTheOutputIsSplit) {
    const std::string output = ZeroingOutput();
    std::vector<DWORD> expected;
    for (int percent = 0; percent <= 100; ++percent) {
        // Zeroing fills the first 90 points of the overall progress. Integer division makes some
        // neighbours equal, as 0 and 1 both give 0 while 2 gives 1, and such repeats are not
        // expected as reports; the result is 0 to 90 without gaps.
        const DWORD overall = static_cast<DWORD>(percent) * 90 / 100;
        if (expected.empty() || overall > expected.back()) expected.push_back(overall);
    }
    // Pieces of one byte cut every number and word apart, so the parser must keep its state
    // between calls.
    for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
        MkntfsProgressParser parser;
        std::vector<DWORD> reported;
        for (std::size_t start = 0; start < output.size(); start += pieceSize) {
            if (auto percent = parser.Feed(std::string_view(output).substr(start, pieceSize))) reported.push_back(*percent);
        }
        // Feed returns at most one value per piece, so the exact list is demanded just for single
        // bytes. Larger pieces need to give a sequence that never falls and ends at 90.
        if (pieceSize == 1) {
            EXPECT_EQ(reported, expected);
        }
        EXPECT_EQ(reported.back(), 90u) << "piece size " << pieceSize;
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    }
}

// Without zeroing there is no percentage to follow, so the structures line itself gives the jump
// to 90. The final success line adds nothing, and the "4096" in the cluster message must not be
// taken for progress.
TEST(MkntfsProgressParser, QuickFormatAndNoiseGiveOnlyTheStructuresStep) {
    MkntfsProgressParser parser;
    EXPECT_EQ(parser.Feed("/tmp/v.img is not a block device.\nmkntfs forced anyway.\n"), std::nullopt);
    EXPECT_EQ(parser.Feed("Cluster size has been automatically set to 4096 bytes.\n"), std::nullopt);
    EXPECT_EQ(parser.Feed("Creating NTFS volume structures.\n"), 90u);
    EXPECT_EQ(parser.Feed("mkntfs completed successfully. Have a nice day.\n"), std::nullopt);
}

// The reason is recognised inside a longer text, even after a percentage and backspaces. Output
// with neither known reason falls back to ERROR_GEN_FAILURE.
TEST(MkntfsFailure, TheOutputOfAFailedRunNamesAFullOrFailingDevice) {
    using zel::platform::fmifs::ErrorOfFailedMkntfs;
    EXPECT_EQ(ErrorOfFailedMkntfs(" 40%\b\b\b\bError writing to /run/v/device: No space left on device\n"),
              ERROR_DISK_FULL);
    EXPECT_EQ(ErrorOfFailedMkntfs("ntfs_mft_bitmap_write: Input/output error\n"), ERROR_IO_DEVICE);
    EXPECT_EQ(ErrorOfFailedMkntfs("The partition start sector was not specified\n"), ERROR_GEN_FAILURE);
}

TEST(MountTable, FindsMountPointsAndSourcesWithEscapedCharacters) {
    // The mount table writes a space as the octal escape \040. The lines carry one, none and two
    // optional fields before the " - ", so the source cannot be found at a fixed column.
    const MountTable table = MountTable::Parse(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "46 28 0:41 / /tmp/my\\040root rw,relatime - fuse /tmp/volume\\040one.img rw,user_id=0\n"
        "47 28 0:42 / /run/x rw master:3 shared:4 - tmpfs tmpfs rw\n");
    EXPECT_TRUE(table.IsMountPoint("/tmp/my root"));
    EXPECT_TRUE(table.IsMountSource("/tmp/volume one.img"));
    EXPECT_TRUE(table.IsMountSource("/dev/vda"));
    EXPECT_TRUE(table.IsMountPoint("/run/x"));
    // A directory above a mount point does not count as one, and the escaped spelling no longer
    // matches once the table is parsed.
    EXPECT_FALSE(table.IsMountPoint("/tmp"));
    EXPECT_FALSE(table.IsMountSource("/tmp/volume\\040one.img"));
}

}  // namespace
