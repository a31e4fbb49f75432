// The mount table as libmount reads it (escaped paths, the fields the
// warden and the format library ask about), and a monitor that wakes for a
// mount made after it was set up, without reading the table in a loop.
#include "zel_platform/mount_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace zel::platform {
namespace {

TEST(MountTableTest, EntriesCarrySourceTargetTypeOptionsAndDevice) {
    const auto entries = ParseMountTable(
        "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,errors=remount-ro\n"
        "not a mountinfo line\n"
        "40 22 0:52 / /media/ann/my\\040vault rw,nosuid,nodev - fuseblk /run/w/1-0/devices/V-1000/device "
        "rw,user_id=1000\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].target, "/");
    EXPECT_EQ(entries[0].source, "/dev/vda");
    EXPECT_EQ(entries[0].device, makedev(254, 0));
    EXPECT_EQ(entries[1].target, "/media/ann/my vault");
    EXPECT_EQ(entries[1].source, "/run/w/1-0/devices/V-1000/device");
    EXPECT_EQ(entries[1].fileSystemType, "fuseblk");
    EXPECT_NE(entries[1].options.find("nosuid"), std::string::npos) << entries[1].options;
    EXPECT_NE(entries[1].options.find("user_id=1000"), std::string::npos) << entries[1].options;
    EXPECT_EQ(entries[1].device, makedev(0, 52));
}

TEST(MountTableTest, TheProcessTableHoldsItsRoot) {
    const auto entries = ReadMountTable();
    EXPECT_TRUE(
        std::any_of(entries.begin(), entries.end(), [](const MountEntry& entry) { return entry.target == "/"; }));
}

TEST(MountTableTest, AMonitorWakesForAMountMadeAfterIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string directory = (std::filesystem::temp_directory_path() / "mount-table-XXXXXX").string();
    ASSERT_NE(::mkdtemp(directory.data()), nullptr);
    MountTableMonitor monitor;
    std::thread mounter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k");
    });
    // Woken by the change, long before the wait would time out.
    EXPECT_TRUE(monitor.WaitForChange(std::chrono::seconds(30)));
    mounter.join();
    const auto entries = ReadMountTable();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const MountEntry& entry) {
        return entry.target == directory && entry.fileSystemType == "tmpfs";
    }));
    ::umount2(directory.c_str(), MNT_DETACH);
    ::rmdir(directory.c_str());
}

}  // namespace
}  // namespace zel::platform
