// The machine's crypto disks as the mount table shows them: a warden's device
// mounts (root's, "fuse.cryptodisk") paired with the NTFS mounts made from
// their device files; look-alikes that another user mounted are no disks.
#include <gtest/gtest.h>

#include "mounted_disk_table.h"

namespace cryptodisk {
namespace {

bool IsProcess77TheDaemon(pid_t pid) { return pid == 77; }

// One mountinfo line; `superOptions` decides who made the mount.
std::string Line(int id, const std::string& target, const std::string& type, const std::string& source,
                 const std::string& superOptions) {
    return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + target + " rw,nosuid,nodev,relatime - " +
           type + " " + source + " " + superOptions + "\n";
}

constexpr const char* root = "rw,user_id=0,group_id=0";

TEST(MountedDiskTableTest, DisksAreTheDeviceMountsOfRootPairedWithTheirFileSystems) {
    const std::string base = "/run/zel-warden/77-0/devices/";
    const std::string embedded = "/run/zel-warden/4242-3/devices/";
    const std::string mountinfo =
        Line(30, "/", "ext4", "/dev/sda1", "rw") +
        Line(40, base + "M-1000", "fuse.cryptodisk", "/home/ann/my\\040vault.cd", root) +
        Line(41, "/media/ann/my\\040vault", "fuse", base + "M-1000/device", root + std::string(",allow_other")) +
        Line(42, embedded + "T-0", "fuse.cryptodisk", "/root/unformatted.cd", root) +
        // A user's own FUSE mounts that look like the warden's count for nothing.
        Line(50, "/home/eve/devices/Q-1000", "fuse.cryptodisk", "/home/ann/secret.cd", "rw,user_id=1001,group_id=1001") +
        Line(51, "/tmp/77-0/devices/R-0", "fuse.cryptodisk", "/etc/shadow", "rw,user_id=1001,group_id=1001") +
        Line(52, "/home/eve/x", "fuse", embedded + "T-0/device", "rw,user_id=1001,group_id=1001") +
        // Names that do not have the shape of a warden's device mount.
        Line(60, base + "lowercase-0", "fuse.cryptodisk", "/a.cd", root) +
        Line(61, "/run/zel-warden/x-0/devices/K-0", "fuse.cryptodisk", "/b.cd", root) +
        Line(62, base + "K-12x", "fuse.cryptodisk", "/c.cd", root);
    const MountedDiskTable table = MountedDiskTable::Parse(mountinfo, IsProcess77TheDaemon);
    ASSERT_EQ(table.Disks().size(), 2u);

    const MountedDisk& daemons = table.Disks()[0];
    EXPECT_EQ(daemons.container, "/home/ann/my vault.cd");
    EXPECT_EQ(daemons.letter, u'M');
    EXPECT_EQ(daemons.owner, 1000u);
    EXPECT_EQ(daemons.server, 77);
    EXPECT_TRUE(daemons.servedByDaemon);
    EXPECT_EQ(daemons.mountPoint, "/media/ann/my vault");
    EXPECT_EQ(daemons.device, base + "M-1000/device");

    const MountedDisk& foreground = table.Disks()[1];
    EXPECT_EQ(foreground.container, "/root/unformatted.cd");
    EXPECT_EQ(foreground.server, 4242);
    EXPECT_FALSE(foreground.servedByDaemon);
    EXPECT_TRUE(foreground.mountPoint.empty()) << "another user's mount of its device is not its file system";

    EXPECT_EQ(table.AtLetter(u'T')->container, "/root/unformatted.cd");
    EXPECT_FALSE(table.AtLetter(u'Q'));
    EXPECT_EQ(table.Find("/media/ann/my vault")->letter, u'M');
    EXPECT_EQ(table.Find("/home/ann/my vault.cd")->letter, u'M');
    EXPECT_FALSE(table.Find("/home/ann/secret.cd"));
}

TEST(MountedDiskTableTest, AnUnreadableOrEmptyTableHoldsNoDisk) {
    for (const std::string& text : {std::string(), std::string("garbage\n"), std::string("1 2 3\n")})
        EXPECT_TRUE(MountedDiskTable::Parse(text, IsProcess77TheDaemon).Disks().empty()) << text;
}

}  // namespace
}  // namespace cryptodisk
