/*
 * Checks that drive-letter paths become POSIX paths, or are refused with the right error, and that
 * a mount root yields its letter. The translation test fills a drive map and then runs a table of
 * paths against it, so a new rule usually means a new row. The mount-root test needs no map.
 */
#include "warden/drive/path_translation.h"

#include <gtest/gtest.h>

#include "warden/drive/in_memory_drive_map.h"

namespace encryption::warden {
namespace {

TEST(PathTranslationTest, TranslatesThroughTheDriveMap) {
    InMemoryDriveMap driveMap;
    // M leads to a directory and N has only a device, so N is a defined letter without a directory
    // to translate into. The rows expect ePathNotFound for it, just as for Q, which is never
    // defined.
    ASSERT_EQ(driveMap.Define(u'M', {"", "/mnt/volume"}), zel::sOk);
    ASSERT_EQ(driveMap.Define(u'N', {"/dev/device", ""}), zel::sOk);
    struct Case {
        std::u16string path;
        zel::result_t result;
        std::string translated;
    } cases[] = {
        {u"Z:\\home\\ann\\vault.cd", zel::sOk, "/home/ann/vault.cd"},
        {u"z:\\home\\\\ann\\.\\vault.cd", zel::sOk, "/home/ann/vault.cd"},
        {u"Z:\\home\\bob\\..\\ann\\vault.cd", zel::sOk, "/home/ann/vault.cd"},
        {u"Z:\\", zel::sOk, "/"},
        {u"M:\\docs\\a.txt", zel::sOk, "/mnt/volume/docs/a.txt"},
        {u"M:\\..\\etc\\passwd", zel::eInvalidPathName, ""},
        {u"Z:\\home\\..\\..\\etc", zel::eInvalidPathName, ""},
        {u"N:\\file", zel::ePathNotFound, ""},
        {u"Q:\\file", zel::ePathNotFound, ""},
        {u"/home/ann/vault.cd", zel::eInvalidPathName, ""},
        {u"Z:relative", zel::eInvalidPathName, ""},
        {u"1:\\x", zel::eInvalidPathName, ""},
        {std::u16string(u"Z:\\bad") + char16_t(0xD800), zel::eInvalidPathName, ""},
        {std::u16string(u"Z:\\a\0b", 6), zel::eInvalidPathName, ""},  // the name would end at the zero
        {u"Z:\\caf\u00e9", zel::sOk, "/caf\xc3\xa9"},
    };
    for (const auto& testCase : cases) {
        std::string translated;
        EXPECT_EQ(TranslatePath(driveMap, testCase.path, &translated), testCase.result)
            << std::string(testCase.path.begin(), testCase.path.end());
        // A refused path is checked by its result alone; the empty string in those rows is not
        // compared.
        if (zel::Succeeded(testCase.result)) {
            EXPECT_EQ(translated, testCase.translated);
        }
    }
}

TEST(PathTranslationTest, ParsesMountRoots) {
    // A lower-case letter comes back in upper case, and the trailing backslash is optional.
    EXPECT_EQ(ParseMountRoot(u"X:\\"), u'X');
    EXPECT_EQ(ParseMountRoot(u"x:"), u'X');
    for (const std::u16string bad : {u"", u"X", u"X:\\a", u"XY", u"1:\\", u"X:a"})
        EXPECT_FALSE(ParseMountRoot(bad).has_value()) << std::string(bad.begin(), bad.end());
}

}  // namespace
}  // namespace encryption::warden
