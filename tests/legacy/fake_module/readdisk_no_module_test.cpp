// The reader where no legacy module lies beside it: every open fails with the
// loader's error, and no library of that name elsewhere is taken instead.
#include <gtest/gtest.h>

#include "frame/win32_result.h"
#include "impl/readdisk_manager_impl.h"
#include "test_host.h"

using namespace encryption::file_encryption::crypto_disk;

TEST(ReadDiskNoModuleTest, OpenFailsWithModuleNotFoundAndTriesAgainNextTime) {
    legacy_test::TestHost host;
    const auto manager = zel::MakeObject<MorvaneDiskManagerImpl>(host.Locator());
    zel::Ref<IMorvaneDisk> disk;
    const std::u16string_view path = u"Z:\\tmp\\any.lgd";
    EXPECT_EQ(manager->OpenDisk(path, std::u16string_view(u"pw"), disk.Receive()), zel::ResultFromWin32Error(126));
    EXPECT_FALSE(disk);
    EXPECT_EQ(manager->IsLegacyDisk(path, std::u16string_view(u"pw")), zel::sFalse);
    int loads = 0;
    for (const auto& line : host.TraceLines()) loads += line.find("Load legacy library: ") != std::string::npos;
    EXPECT_EQ(loads, 2);
}
