/*
 * Checks how Windows paths are made absolute and how the current and temporary directories map to
 * POSIX ones. Z: stands for the POSIX root, so the current directory appears as a path on Z:. The
 * tests change process-wide state, the working directory and TMPDIR, and put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "temporary_directory.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;

// A result of 512 or more is the size needed and not a length written, so the buffer must not be
// read then.
std::u16string Full(const std::u16string& path) {
    char16_t buffer[512];
    LPWSTR filePart = nullptr;
    const DWORD length = GetFullPathNameW(path.c_str(), 512, buffer, &filePart);
    return length == 0 || length >= 512 ? u"<failed>" : std::u16string(buffer, length);
}

// Member order matters: `saved_` is set before the constructor body changes directory, and the
// destructor body goes back before `directory_` is destroyed.
class PathLayerTest : public ::testing::Test {
protected:
    PathLayerTest() { fs::current_path(directory_.Posix()); }
    ~PathLayerTest() override { fs::current_path(saved_); }
    fs::path saved_ = fs::current_path();
    files_test::TemporaryDirectory directory_;
};

TEST_F(PathLayerTest, FullPaths) {
    const std::u16string current = directory_.Windows();
    // A relative or drive-relative path on Z: starts from the current directory, while `C:rel`
    // starts from the root of C:. A trailing separator stays, and `\\?\` and server paths come
    // back unchanged.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c"},
        {u"C:/a//b/", u"C:\\a\\b\\"},
        {u"C:\\..\\..", u"C:\\"},
        {u"C:rel", u"C:\\rel"},
        {u"rel\\x", current + u"\\rel\\x"},
        {u"..", current.substr(0, current.find_last_of(u'\\'))},
        {u"\\top", u"Z:\\top"},
        {u"Z:rel", current + u"\\rel"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
        {u"\\\\server\\share\\..", u"\\\\server\\share\\.."},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Full(path), expected) << std::string(path.begin(), path.end());
    }
    char16_t buffer[512];
    LPWSTR filePart = nullptr;
    ASSERT_GT(GetFullPathNameW(u"C:\\dir\\name.cd", 512, buffer, &filePart), 0u);
    EXPECT_EQ(std::u16string(filePart), u"name.cd");
    // The path has 14 characters, and the needed size adds the terminator.
    EXPECT_EQ(GetFullPathNameW(u"C:\\dir\\name.cd", 4, buffer, nullptr), 15u);
    EXPECT_EQ(GetFullPathNameW(u"", 512, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PathLayerTest, CurrentAndTemporaryDirectories) {
    char16_t buffer[512];
    const DWORD length = GetCurrentDirectoryW(512, buffer);
    EXPECT_EQ(std::u16string(buffer, length), directory_.Windows());
    EXPECT_EQ(GetCurrentDirectoryW(3, buffer), length + 1);

    fs::create_directory(directory_.Posix("sub"));
    ASSERT_TRUE(SetCurrentDirectoryW(u"sub"));
    EXPECT_EQ(fs::current_path(), directory_.Posix("sub"));
    EXPECT_FALSE(SetCurrentDirectoryW(u"missing\\x"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    const char* saved = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the string getenv returned; later only the pointer's
    // nullness is used.
    const std::string savedValue = saved ? saved : "";
    setenv("TMPDIR", directory_.Posix().c_str(), 1);
    const DWORD temporary = GetTempPathW(512, buffer);
    EXPECT_EQ(std::u16string(buffer, temporary), directory_.Windows() + u"\\");
    // A relative TMPDIR is passed over in favour of /tmp.
    setenv("TMPDIR", "relative/dir", 1);
    EXPECT_EQ(std::u16string(buffer, GetTempPathW(512, buffer)), u"Z:\\tmp\\");
    if (saved) {
        setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

}  // namespace
