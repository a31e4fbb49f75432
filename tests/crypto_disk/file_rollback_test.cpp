// The guard that undoes file operations, newest first, when it goes.
#include <fstream>

#include "disk_test_support.h"
#include "impl/file_rollback_operation.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Rollback = common::detail::FileRollbackOperation<zel::string16_t>;

// Each test builds its guard in an inner scope, so the undo has run by the closing brace, and then
// judges it by the files left and the captured trace.
class FileRollbackTest : public DiskTest {
protected:
    // The path comes back whether or not the file is made. The stream is a temporary, closed at
    // the end of its statement, so the file is complete before the guard sees it.
    std::filesystem::path File(const std::string& name, bool create) {
        const auto file = directory_ / name;
        if (create) std::ofstream(file) << name;
        return file;
    }

    // Without a match the result is the number of lines, which sorts after any found line; two
    // missing texts give equal indices and fail a strict comparison.
    std::size_t LineIndex(std::string_view text) {
        const auto lines = GetHost().Trace().Captured();
        for (std::size_t index = 0; index < lines.size(); ++index)
            if (lines[index].find(text) != std::string::npos) return index;
        return lines.size();
    }
};

TEST_F(FileRollbackTest, UndoesNewestFirst) {
    // Undone newest first, the file is moved back and then deleted; oldest
    // first, the delete would find nothing and the move would leave "target".
    const auto target = File("target", false);
    const auto moved = File("moved", true);
    {
        Rollback guard(zel::GetService<zel::ITracer>(Locator()).Get(),
                       zel::GetService<common::IFileSystem>(Locator()).Get());
        guard.AddDeleteEntry(DrivePath(target));
        // The first path is where the file is now, the second where the undo puts it back.
        guard.AddRenameEntry(DrivePath(moved), DrivePath(target));
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(moved));
    EXPECT_EQ(CapturedCount("Rollback file operation"), 1u);
    EXPECT_LT(LineIndex("Rename file:"), LineIndex("Delete file:"));
    EXPECT_EQ(CapturedCount("(0x00000000)"), 2u);
}

TEST_F(FileRollbackTest, FailingUndoDoesNotStopTheWalk) {
    const auto first = File("first", true);
    const auto missing = File("missing", false);
    const auto last = File("last", true);
    {
        Rollback guard(zel::GetService<zel::ITracer>(Locator()).Get(),
                       zel::GetService<common::IFileSystem>(Locator()).Get());
        guard.AddDeleteEntry(DrivePath(first));
        guard.AddDeleteEntry(DrivePath(missing));
        // Undone second, after the delete of "last": nothing exists to move, so "first" stays as
        // it was and its own delete, undone at the end, still succeeds.
        guard.AddRenameEntry(DrivePath(missing), DrivePath(first));
        guard.AddDeleteEntry(DrivePath(last));
    }
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(last));
    EXPECT_EQ(CapturedCount("Delete file:"), 3u);
    EXPECT_EQ(CapturedCount("Rename file:"), 1u);
    // The missing file's delete and move report the file system's failure.
    EXPECT_EQ(CapturedCount("(0x00000000)"), 2u);
}

TEST_F(FileRollbackTest, GuardWithoutEntriesDoesNothing) {
    const auto kept = File("kept", true);
    {
        Rollback guard(zel::GetService<zel::ITracer>(Locator()).Get(),
                       zel::GetService<common::IFileSystem>(Locator()).Get());
    }
    EXPECT_TRUE(std::filesystem::exists(kept));
    // Even the heading line is left out when there is nothing to undo.
    EXPECT_EQ(CapturedCount("Rollback file operation"), 0u);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
