// The volume label derived from a container's file name.
#include <gtest/gtest.h>

#include "impl/disk_label.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// Checks DeriveVolumeLabel against a table of paths and the labels they must give. The label
// starts after the last slash, backslash or drive colon, ends before the last dot, and is empty
// when nothing is left, as for a hidden-style name or a path ending in a separator.
TEST(DiskLabelTest, LabelIsTheFileNameWithoutExtension) {
    struct Case {
        std::u16string_view path;
        std::u16string_view label;
    };
    // The two long names pin the 32-character limit: 40 characters are cut to 32, while exactly 32
    // pass unchanged.
    const Case cases[] = {
        {u"Z:\\home\\ann\\vault.cd", u"vault"},
        {u"Z:/home/ann/archive.tar.gz", u"archive.tar"},
        {u"Z:\\a/b\\mixed.cd", u"mixed"},
        {u"Z:\\home\\ann\\.hidden", u""},
        {u"Z:\\home\\ann\\trailing.", u"trailing."},
        {u"Z:\\home\\ann\\no extension", u"no extension"},
        {u"Z:\\home.d\\ann\\plain", u"plain"},
        {u"C:drive relative.cd", u"drive relative"},
        {u"bare.cd", u"bare"},
        {u"x", u"x"},
        {u"Z:\\home\\", u""},
        {u"Z:\\dir\\ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd.cd", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
        {u"Z:\\dir\\ABCDEFGHIJKLMNOPQRSTUVWXYZ012345.cd", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
    };
    for (const Case& test : cases) {
        const std::string shown(test.path.begin(), test.path.end());
        EXPECT_EQ(DeriveVolumeLabel(test.path), test.label) << shown;
    }
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk
