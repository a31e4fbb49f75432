/*
 * Checks how a directory name becomes a search pattern, how a search yields its records and how a
 * walk goes through a tree and removes what it has finished. A search and a walk have the same
 * shape: Open already stands on the first entry, so that entry is read before the first step, and
 * the steps go on until one reports the end. The temporary directory gives two spellings of each
 * path, Posix for setting up and checking through std::filesystem and Windows for the calls under
 * test.
 */
#include <gtest/gtest.h>

#include <set>

#include "system/file/directory_search.h"
#include "system/file/directory_walker.h"
#include "system/file/path.h"
#include "temporary_directory.h"

namespace {

// Cuts each unit to one byte, which is enough for the ASCII names used here.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(DirectorySearchTest, SearchPattern) {
    const std::u16string longName(246 - 3, u'd');
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"E:\\dir\\", u"E:\\dir\\*"},
        {u"E:\\dir/", u"E:\\dir/\\*"},
        {u"E:\\dir", u"E:\\dir\\*"},
        {u"\\\\server\\share", u"\\\\server\\share\\*"},
        {u"\\\\?\\E:\\x\\..\\y", u"\\\\?\\E:\\x\\..\\y\\*"},
        {u"E:\\" + longName, u"E:\\" + longName + u"\\*"},
        {u"E:\\" + longName + u"d", u"\\\\?\\E:\\" + longName + u"d\\*"},
        {u"E:/a/../b", u"E:/a/../b\\*"},
    };
    for (const auto& [directory, expected] : cases) {
        std::u16string pattern;
        ASSERT_EQ(zel::DirectorySearch::SearchPattern(directory, pattern), zel::sOk) << Narrow(directory);
        EXPECT_EQ(Narrow(pattern), Narrow(expected)) << directory.size();
    }
}

TEST(DirectorySearchTest, RelativeDirectoryIsSearchedThroughItsFullPath) {
    std::u16string pattern;
    ASSERT_EQ(zel::DirectorySearch::SearchPattern(u"rel", pattern), zel::sOk);
    // The middle depends on the working directory, so only the two ends are checked. A relative
    // name gets the prefix even though it is short.
    EXPECT_TRUE(pattern.starts_with(u"\\\\?\\Z:\\")) << Narrow(pattern);
    EXPECT_TRUE(pattern.ends_with(u"\\rel\\*")) << Narrow(pattern);
}

TEST(DirectorySearchTest, FindsEveryEntryAndTheEntryItself) {
    files_test::TemporaryDirectory directory;
    directory.WriteFile("file");
    std::filesystem::create_directory(directory.Posix("sub"));
    std::filesystem::create_directory_symlink(directory.Posix("sub"), directory.Posix("link"));

    zel::DirectorySearch search;
    ASSERT_EQ(search.Open(directory.Windows()), zel::sOk);
    std::set<std::u16string> names;
    do names.insert(search.Record().cFileName);
    while (search.Next());
    // Next also returns false on an error, so the code tells a complete listing from a broken one.
    // It is read before another call can replace it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"file", u"sub", u"link"}));

    WIN32_FIND_DATAW record{};
    // Separators at the end are ignored, and the record is that of the link itself, not of
    // something inside its target.
    ASSERT_EQ(zel::FindOneEntry(directory.Windows(u"link\\/"), record), zel::sOk);
    EXPECT_EQ(std::u16string(record.cFileName), u"link");
    EXPECT_EQ(record.dwFileAttributes & 0x410, 0x410u);
    EXPECT_EQ(record.dwReserved0, 0xA000000Cu);
    // A missing last part and a missing directory on the way to it give different codes.
    EXPECT_EQ(zel::FindOneEntry(directory.Windows(u"missing"), record), zel::eFileNotFound);
    EXPECT_EQ(zel::FindOneEntry(directory.Windows(u"missing\\x"), record), zel::ePathNotFound);
}

TEST(DirectorySearchTest, WalkerNeverEntersLinksAndRemovesWalkedSubdirectories) {
    files_test::TemporaryDirectory directory;
    std::filesystem::create_directories(directory.Posix("tree/a/b"));
    std::filesystem::create_directory(directory.Posix("outside"));
    directory.WriteFile("outside/kept");
    std::filesystem::create_directory_symlink(directory.Posix("outside"), directory.Posix("tree/a/link"));

    zel::DirectoryWalker walker(0);
    ASSERT_EQ(walker.Open(directory.Windows(u"tree")), zel::sOk);
    std::set<std::u16string> seen;
    zel::result_t result;
    do {
        // A copy, because AppendPath extends the string in place.
        std::u16string entry = walker.CurrentDirectoryPath();
        zel::AppendPath(entry, walker.CurrentEntry().cFileName);
        seen.insert(entry);
    } while ((result = walker.Advance()) == zel::sOk);
    // sFalse is the regular end; an error would also leave the loop and must not pass for one.
    EXPECT_EQ(result, zel::sFalse);
    EXPECT_TRUE(seen.count(directory.Windows(u"tree\\a\\link")));
    EXPECT_FALSE(seen.count(directory.Windows(u"tree\\a\\link\\kept")));
    // The link keeps "a" from being emptied; "b" was walked and removed.
    EXPECT_FALSE(std::filesystem::exists(directory.Posix("tree/a/b")));
    EXPECT_TRUE(std::filesystem::exists(directory.Posix("tree/a")));
    // The directory the walk started from stays.
    EXPECT_TRUE(std::filesystem::exists(directory.Posix("tree")));
    EXPECT_TRUE(std::filesystem::exists(directory.Posix("outside/kept")));
}

}  // namespace
