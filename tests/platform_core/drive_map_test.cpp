/*
 * Translates paths between drive-letter and POSIX form and compares the results, along with the
 * calls that bind a letter, set its root and report its device. A binding outlives the test that
 * made it, so the fixture takes Q and R away again after each one. Z needs no binding and stands
 * for the root directory. Failures come back as nullopt, zero or FALSE, and the reason is then
 * read from GetLastError.
 */
#include <gtest/gtest.h>

#include <string>

#include "win32/drive_map.h"

namespace {

using zel::platform::PosixPathToWindows;
using zel::platform::WindowsPathToPosix;

class DriveMapTest : public testing::Test {
protected:
    // Runs after a failed ASSERT as well. The results are ignored because a test may leave either
    // letter unbound, and unbinding such a letter returns FALSE.
    void TearDown() override {
        for (WCHAR letter : {u'Q', u'R'}) ZelUnbindDriveLetter(letter);
    }
};

TEST_F(DriveMapTest, ZIsTheRootDirectoryByDefault) {
    EXPECT_EQ(WindowsPathToPosix(u"Z:\\home\\ann\\vault.cd"), "/home/ann/vault.cd");
    // Lower-case letters and forward slashes are accepted and a trailing separator is dropped,
    // except where the path is the root itself.
    EXPECT_EQ(WindowsPathToPosix(u"z:/home/ann/"), "/home/ann");
    EXPECT_EQ(WindowsPathToPosix(u"Z:\\"), "/");
    EXPECT_EQ(WindowsPathToPosix(u"\\\\?\\Z:\\etc"), "/etc");
    EXPECT_EQ(PosixPathToWindows("/home/ann/vault.cd"), u"Z:\\home\\ann\\vault.cd");
    EXPECT_EQ(PosixPathToWindows("/"), u"Z:\\");
    // Bit 0 stands for A, so bit 25 is Z.
    EXPECT_TRUE(GetLogicalDrives() & (1u << 25));
}

TEST_F(DriveMapTest, BoundLetterTranslatesBothWays) {
    ASSERT_TRUE(ZelBindDriveLetter(u'q', "/dev/mapper/vault", "/run/volumes/q/"));
    EXPECT_EQ(WindowsPathToPosix(u"Q:\\docs\\a.txt"), "/run/volumes/q/docs/a.txt");
    EXPECT_EQ(WindowsPathToPosix(u"\\\\.\\Q:"), "/dev/mapper/vault");
    // The closest root wins over Z:.
    EXPECT_EQ(PosixPathToWindows("/run/volumes/q/docs/a.txt"), u"Q:\\docs\\a.txt");
    EXPECT_EQ(PosixPathToWindows("/run/volumes/q"), u"Q:\\");
    // A root matches only at a component boundary: "/run/volumes/qq" starts with the text of Q's
    // root but lies outside it, so Z: takes it.
    EXPECT_EQ(PosixPathToWindows("/run/volumes/qq"), u"Z:\\run\\volumes\\qq");

    char buffer[64];
    // The root was bound with a trailing slash but is reported without it: 14 characters, the
    // terminator not counted.
    EXPECT_EQ(ZelQueryDriveRoot(u'Q', buffer, sizeof buffer), 14u);
    EXPECT_STREQ(buffer, "/run/volumes/q");
    char16_t device[64];
    // 17 characters of device path plus two terminators make 19.
    EXPECT_EQ(QueryDosDeviceW(u"Q:", device, 64), 19u);
    EXPECT_EQ(std::u16string(device), u"/dev/mapper/vault");
}

TEST_F(DriveMapTest, UnboundLetterAndLetterWithoutRootGiveClearErrors) {
    EXPECT_EQ(WindowsPathToPosix(u"R:\\a"), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    char16_t device[8];
    EXPECT_EQ(QueryDosDeviceW(u"R:", device, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // This gives R a device but no root, so the device form works while rooted paths fail with
    // ERROR_NOT_READY until ZelSetDriveRoot supplies one.
    ASSERT_TRUE(DefineDosDeviceW(0, u"R:", u"/dev/loop7"));
    EXPECT_EQ(WindowsPathToPosix(u"R:\\a"), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(WindowsPathToPosix(u"\\\\.\\R:"), "/dev/loop7");
    ASSERT_TRUE(ZelSetDriveRoot(u'R', "/mnt/r"));
    EXPECT_EQ(WindowsPathToPosix(u"R:\\a"), "/mnt/r/a");

    // A bound letter is not silently rebound; it has to be removed first.
    EXPECT_FALSE(ZelBindDriveLetter(u'R', "/dev/loop8", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"R:", nullptr));
    EXPECT_EQ(WindowsPathToPosix(u"R:\\a"), std::nullopt);
    EXPECT_FALSE(ZelUnbindDriveLetter(u'R'));
}

TEST_F(DriveMapTest, DotDotCannotLeaveTheBoundRoot) {
    ASSERT_TRUE(ZelBindDriveLetter(u'Q', "/dev/mapper/vault", "/run/volumes/q"));
    struct Case {
        const char16_t* windowsPath;
        const char* expected;
    };
    // ".." at the root is dropped. In "a\..\..\b" the first one removes "a", the second has
    // nothing left to remove, and "b" lands directly below the root.
    const Case cases[] = {
        {u"Q:\\..\\..\\etc\\shadow", "/run/volumes/q/etc/shadow"},
        {u"Q:\\a\\..\\..\\b", "/run/volumes/q/b"},
        {u"Q:/a/./b/../c", "/run/volumes/q/a/c"},
        {u"Q:\\..", "/run/volumes/q"},
        {u"\\\\?\\Q:\\..\\x", "/run/volumes/q/x"},
    };
    for (const Case& row : cases) EXPECT_EQ(WindowsPathToPosix(row.windowsPath), row.expected);
    // Dots are resolved before a drive is chosen. The path shrinks to "/run/etc", which is no
    // longer below Q's root.
    EXPECT_EQ(PosixPathToWindows("/run/volumes/q/../../etc"), u"Z:\\run\\etc");
}

TEST_F(DriveMapTest, MalformedInputIsRefused) {
    for (const char16_t* path : {u"relative\\path", u"\\rooted", u"Q:relative", u"1:\\x", u"", u"\\\\server\\share"}) {
        // Reset on each pass, so an error left by the previous path cannot satisfy the check.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WindowsPathToPosix(path), std::nullopt);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // A lone surrogate has no UTF-8 form, just as the byte 0xFF below never occurs in valid UTF-8.
    EXPECT_EQ(WindowsPathToPosix(std::u16string(u"Z:\\a\xD800")), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(PosixPathToWindows("relative"), std::nullopt);
    EXPECT_EQ(PosixPathToWindows("/bad\xFF"), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(ZelBindDriveLetter(u'7', "/dev/x", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);
    EXPECT_FALSE(ZelBindDriveLetter(u'Q', "relative", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DefineDosDeviceW(0, u"QQ:", u"/dev/x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DriveMapTest, BufferTooSmallReportsTheSizeNeeded) {
    char small[4];
    SetLastError(ERROR_SUCCESS);
    // "/home/ann" has nine characters; the size needed includes the terminator.
    EXPECT_EQ(ZelWindowsPathToPosix(u"Z:\\home\\ann", small, sizeof small), 10u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char16_t list[4];
    EXPECT_EQ(QueryDosDeviceW(nullptr, list, 4), 4u);  // "Z:" and two terminators
    // The explicit lengths keep the embedded terminators in the comparison.
    EXPECT_EQ(std::u16string(list, 4), std::u16string(u"Z:\0\0", 4));
}

}  // namespace
