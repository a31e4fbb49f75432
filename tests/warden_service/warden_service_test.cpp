// The warden as the host hands it out: one service per host, its mounts
// bound in the process's drive map.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/direct_writer.h"
#include "encryption/driver/volume.h"
#include "host/host.h"
#include "win32/drive_map.h"

namespace {

using encryption::driver::ICryptoDisk;
using encryption::driver::ICryptoDiskEnumerator;
using encryption::driver::ICryptoDiskManager;

// Gives each test a directory of its own for the container and the host state. Hosts are locals of
// the test body, so they are gone, with their mounts, before the destructor removes the directory.
class WardenServiceTest : public ::testing::Test {
protected:
    WardenServiceTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "warden-service-XXXXXX").string();
        directory_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~WardenServiceTest() override {
        std::error_code error;
        std::filesystem::remove_all(directory_, error);
    }
    // The hosts of a test share one state directory, so a later host starts from what an earlier
    // one left there.
    zel::host::HostOptions Options() const {
        zel::host::HostOptions options;
        options.loadModule = false;
        options.stateDirectory = directory_ + "/state";
        return options;
    }
    // "/tmp/w" and "vault.cd" give "Z:\tmp\w\vault.cd", Z: standing for the root directory.
    // Characters are widened one by one, which fits ASCII paths.
    std::u16string DrivePath(const std::string& name) const {
        std::u16string path = u"Z:";
        for (const char character : directory_ + "/" + name) path += character == '/' ? u'\\' : char16_t(character);
        return path;
    }

    std::string directory_;
};

// Follows one container through four hosts: the first creates, mounts and unmounts it, the second
// sees no mounts, the third goes away with it mounted, and the fourth reads its meta data back.
TEST_F(WardenServiceTest, EachHostHasOneServiceThatKeepsItsMounts) {
    const std::vector<unsigned char> meta(40, 7), key(64, 9);
    std::u16string path = DrivePath("vault.cd");
    {
        zel::host::Host host(Options());
        const auto manager = host.Service<ICryptoDiskManager>();
        ASSERT_TRUE(manager);
        EXPECT_EQ(host.Service<ICryptoDiskManager>().Get(), manager.Get());

        zel::Ref<ICryptoDisk> disk;
        ASSERT_EQ(manager->CreateContainer(path.c_str(), 8192 + 64 * 1024, meta, disk.Receive()), zel::sOk);
        ASSERT_EQ(disk->Mount(u"V:\\", key), zel::sOk);
        char device[256] = {};
        EXPECT_GT(ZelQueryDriveDevice(u'V', device, sizeof device), 0u);

        // A second host in the same process has a service of its own: its enumerator ends at once
        // with sFalse although V: is mounted by the first.
        zel::host::Host other(Options());
        zel::Ref<ICryptoDiskEnumerator> enumerator;
        ASSERT_EQ(other.Service<ICryptoDiskManager>()->GetEnumerator(enumerator.Receive()), zel::sOk);
        zel::Ref<ICryptoDisk> found;
        EXPECT_EQ(enumerator->Next(found.Receive()), zel::sFalse);

        ASSERT_EQ(manager->GetEnumerator(enumerator.Receive()), zel::sOk);
        ASSERT_EQ(enumerator->Next(found.Receive()), zel::sOk);
        encryption::driver::CryptoDiskStatus status;
        ASSERT_EQ(found->GetStatus(&status), zel::sOk);
        EXPECT_EQ(status.currentDiskLetter, u"V:\\");
        ASSERT_EQ(found->Unmount(false), zel::sOk);
        EXPECT_EQ(ZelQueryDriveDevice(u'V', device, sizeof device), 0u);
    }
    {
        // The disk is left mounted on purpose. Locals go in reverse order, so the disk reference
        // is released before the host, and the unmount is left to the host's teardown.
        zel::host::Host leaving(Options());
        zel::Ref<ICryptoDisk> disk;
        ASSERT_EQ(leaving.Service<ICryptoDiskManager>()->Create(path.c_str(), disk.Receive()), zel::sOk);
        ASSERT_EQ(disk->Mount(u"V:\\", key), zel::sOk);
    }
    char device[256] = {};
    EXPECT_EQ(ZelQueryDriveDevice(u'V', device, sizeof device), 0u) << "a host that goes unmounts its volumes";

    zel::host::Host later(Options());
    zel::Ref<ICryptoDisk> disk;
    ASSERT_EQ(later.Service<ICryptoDiskManager>()->Create(path.c_str(), disk.Receive()), zel::sOk);
    // The meta data is read without a mount or a key, and must equal what CreateContainer was
    // given two hosts earlier.
    zel::ConstByteRange range;
    ASSERT_EQ(disk->GetMetaInfo(&range), zel::sOk);
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), meta);
}

}  // namespace
