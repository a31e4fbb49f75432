/*
 * Checks path functions that work on text alone, and two that depend on the process or the system.
 * Tables pair an input with the result expected for normalising, finding the root, appending and
 * trimming. The extended-length tests change the process's current directory, which their fixture
 * puts back. QuerySystemPath is driven through plain functions that imitate a Windows call: they
 * get a buffer and its size, and return a length, a larger size or 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "frame/exceptions.h"
#include "system/file/path.h"
#include "temporary_directory.h"

namespace {

struct Case {
    std::u16string input;
    std::u16string expected;
};

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(PathTest, NormalizePath) {
    // Above a root .. is dropped, so C:\a\..\.. ends at C:\, while a relative path keeps it: in
    // ..\a\..\..\b the second .. cancels a, the third has nothing to cancel and stays, giving
    // ..\..\b.
    const Case cases[] = {
        {u"C:\\Disks\\.\\x\\..\\a.cd", u"C:\\Disks\\a.cd"},
        {u"C:/Disks//a.cd", u"C:\\Disks\\a.cd"},
        {u"\\\\srv\\share\\a\\..\\b", u"\\\\srv\\share\\b"},
        {u"..\\a\\..\\..\\b", u"..\\..\\b"},
        {u"\\..\\a", u"\\a"},
        {u"C:\\", u"C:\\"},
        {u"C:", u"C:"},
        {u"C:\\a\\..\\..", u"C:\\"},
        {u"C:\\a\\", u"C:\\a"},
        {u".\\a\\.\\b", u".\\a\\b"},
        {u"a/./b/../c", u"a\\c"},
        {u"\\\\?\\E:\\a\\..\\b", u"\\\\?\\E:\\b"},
        {u"\\\\?\\UNC\\server\\share\\x\\..", u"\\\\?\\UNC\\server\\share\\"},
        {u"C:name\\..\\x", u"C:x"},
        {u"", u""},
    };
    for (const Case& test : cases) EXPECT_EQ(Narrow(zel::NormalizePath(test.input)), Narrow(test.expected)) << Narrow(test.input);
}

TEST(PathTest, GetPathRoot) {
    // A drive root includes its separator, as written, so E: alone has no root; a share root ends
    // after the share name, without one.
    const Case cases[] = {
        {u"", u""},
        {u"E:\\dir", u"E:\\"},
        {u"E:/dir", u"E:/"},
        {u"E:", u""},
        {u"E:name", u""},
        {u"\\dir", u""},
        {u"dir\\x", u""},
        {u"\\\\server\\share\\dir", u"\\\\server\\share"},
        {u"\\\\server", u"\\\\server"},
        {u"\\\\?\\E:\\dir", u"\\\\?\\E:\\"},
        {u"\\\\?\\UNC\\server\\share\\dir", u"\\\\?\\UNC\\server\\share"},
        {u"\\\\?\\UNC", u"\\\\?\\UNC"},
        {u"\\\\?\\UNCx\\y", u"\\\\?\\UNC"},
        {u"\\\\?\\Volume{1234}\\dir", u"\\\\?\\Volume{1234}"},
        {u"\\\\.\\E:", u"\\\\.\\E:"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(Narrow(std::u16string(zel::GetPathRoot(test.input))), Narrow(test.expected)) << Narrow(test.input);
    }
}

TEST(PathTest, IsRootPath) {
    // The path is judged in its normalised form, so E:\dir\.. counts as E:\. A share is a root
    // without a closing separator but not with one, in line with the roots above.
    const std::pair<std::u16string, bool> cases[] = {
        {u"E:\\", true},           {u"E:/", true},
        {u"E:\\.", true},          {u"E:\\dir\\..", true},
        {u"E:", false},            {u"E:\\dir", false},
        {u"\\\\server\\share", true}, {u"\\\\server\\share\\", false},
        {u"\\\\?\\E:\\", true},    {u"\\\\?\\UNC\\server\\share", true},
        {u"dir", false},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(zel::IsRootPath(path), root) << Narrow(path);
}

TEST(PathTest, AppendAndTrim) {
    struct AppendCase {
        std::u16string base, text, expected;
    };
    const AppendCase appends[] = {
        {u"", u"dir", u"dir"},
        {u"E:\\", u"dir", u"E:\\dir"},
        {u"E:/", u"dir", u"E:/dir"},
        {u"E:\\x", u"dir", u"E:\\x\\dir"},
        {u"E:\\x", u"", u"E:\\x"},
    };
    for (const AppendCase& test : appends) {
        std::u16string base = test.base;
        zel::AppendPath(base, test.text);
        EXPECT_EQ(Narrow(base), Narrow(test.expected));
    }
    // Trimming does not spare roots: a path made of separators becomes empty.
    const Case trims[] = {{u"E:\\dir\\\\/", u"E:\\dir"}, {u"\\\\", u""}, {u"E:\\dir", u"E:\\dir"}, {u"", u""}};
    for (const Case& test : trims) {
        std::u16string path = test.input;
        zel::TrimTrailingSeparators(path);
        EXPECT_EQ(Narrow(path), Narrow(test.expected));
    }
    std::u16string comparable = u"E:/Disks/\u00C4B";
    zel::ToComparablePath(comparable);
    EXPECT_EQ(comparable, u"e:\\disks\\\u00E4b");
}

// Restores the process's current directory.
class CurrentDirectoryTest : public ::testing::Test {
protected:
    // The saved path is absolute, so going back works even if the current directory has been
    // deleted by then.
    ~CurrentDirectoryTest() override { std::filesystem::current_path(saved_); }
    std::filesystem::path saved_ = std::filesystem::current_path();
};

TEST_F(CurrentDirectoryTest, MakeExtendedLengthPath) {
    files_test::TemporaryDirectory directory;
    std::filesystem::current_path(directory.Posix());
    const std::u16string current = directory.Windows();
    // A path that has the prefix is passed through, .. included, and a share path gets no prefix;
    // the others are made absolute and normalised first.
    const Case cases[] = {
        {u"E:\\a\\..\\b", u"\\\\?\\E:\\b"},
        {u"E:/a/./b", u"\\\\?\\E:\\a\\b"},
        {u"\\\\?\\E:\\x\\..\\y", u"\\\\?\\E:\\x\\..\\y"},
        {u"\\\\server\\share\\x", u"\\\\server\\share\\x"},
        {u"rel", u"\\\\?\\" + current + u"\\rel"},
        {u"rel\\..\\other", u"\\\\?\\" + current + u"\\other"},
    };
    for (const Case& test : cases) EXPECT_EQ(Narrow(zel::MakeExtendedLengthPath(test.input)), Narrow(test.expected));
}

TEST_F(CurrentDirectoryTest, MakeExtendedLengthPathRaisesWithoutCurrentDirectory) {
    files_test::TemporaryDirectory directory;
    const auto gone = directory.Posix("gone");
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    // Removing the directory the process stands in leaves no path for it, so a relative name
    // cannot be made absolute.
    std::filesystem::remove(gone);
    try {
        zel::MakeExtendedLengthPath(u"rel");
        FAIL() << "no exception";
    } catch (const zel::ResultCodeException& exception) {
        EXPECT_LT(exception.Result(), 0);
        EXPECT_TRUE(exception.Message().empty());
    }
}

// Asks for one more than whatever size is offered, so the query has to give up at some point.
DWORD AnswerNeedingMore(DWORD size, LPWSTR) { return size + 1; }
DWORD AnswerFailing(DWORD, LPWSTR) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}
// Follows the Windows convention: a buffer that is too small gets the size needed with the
// terminator, 301, and a filled one the length without it, 300.
DWORD AnswerAfterGrowing(DWORD size, LPWSTR buffer) {
    const std::u16string answer(300, u'x');
    if (size < answer.size() + 1) return static_cast<DWORD>(answer.size() + 1);
    answer.copy(buffer, answer.size());
    return static_cast<DWORD>(answer.size());
}

TEST(PathTest, QuerySystemPathGrowsAndKeepsOutOnFailure) {
    std::u16string out = u"unchanged";
    EXPECT_EQ(zel::QuerySystemPath(&AnswerFailing, out), zel::eAccessDenied);
    EXPECT_EQ(zel::QuerySystemPath(&AnswerNeedingMore, out), zel::eBufferTooSmall);
    EXPECT_EQ(out, u"unchanged");
    ASSERT_EQ(zel::QuerySystemPath(&AnswerAfterGrowing, out), zel::sOk);
    EXPECT_EQ(out, std::u16string(300, u'x'));
}

}  // namespace
