// A volume belongs to the user whose request mounted it: its file system is
// mounted nosuid,nodev, owned by that user with nothing for anybody else
// (root keeps access), on the directory they named or on one made below the
// media directory; its block device is open to the warden and its helpers
// only. Real FUSE and ntfs-3g, two real unprivileged users.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "warden_fuse_fixture.h"
#include "win32/drive_map.h"
#include "win32/security_token.h"

namespace encryption::warden::test {
namespace {

// Runs as root, mounts volumes while impersonating an unprivileged user and then checks who can
// reach the result. The mount request and the first use of the letter's root happen under the
// impersonation, while the format runs between them as the process itself. Access is tried with
// real shell commands through RunAs, and mount flags are read from the kernel. Without root the
// fixture skips every test, since neither the impersonation nor the changes of ownership would
// work.
constexpr uid_t owner = 65534;
// Neither the owner nor root, for the accesses that must be refused.
constexpr uid_t otherUser = 65533;

// The per-mount options of the mount on `mountPoint` ("rw,nosuid,nodev,relatime").
std::string MountOptionsOf(const std::string& mountPoint) {
    // In a line such as "36 35 0:40 / /mnt rw,nosuid" the mount point is field 4 and its options
    // are field 5, counted from 0. The loop stops after field 5, so field then holds the options.
    // A path that is not mounted gives an empty string, in which HasOption finds nothing.
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string field;
        std::string target;
        for (int index = 0; index < 6 && fields >> field; ++index)
            if (index == 4) target = field;
        if (target == mountPoint) return field;
    }
    return {};
}

// Commas are put around both strings so that only whole options match: "dev" is not found in
// "rw,nodev", because ",rw,nodev," does not contain ",dev,".
bool HasOption(const std::string& options, const std::string& option) {
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// Makes the path one word for the shell. It must not contain a single quote itself, which would
// end the quoting early.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

class VolumeOwnershipTest : public WardenFuseTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting for another user needs root";
        // Other users may pass through the test directory but not list it. Without the search bit
        // they would be stopped here, and the refusals below would prove nothing about the volume.
        std::filesystem::permissions(directory_, std::filesystem::perms(0711));
    }

    // Mounted and formatted as `owner`'s request; the root of its file system.
    std::string MountFormattedAsOwner(zel::Ref<driver::ICryptoDisk>& disk, char16_t letter) {
        disk = CreateDisk("vault.cd");
        {
            // The identity is given back at the end of this block, so the format below does not
            // run as the owner. The volume stays the owner's because they asked for the mount.
            Impersonation impersonation(owner);
            EXPECT_TRUE(impersonation.Active());
            EXPECT_EQ(Mount(*disk, letter), zel::sOk);
        }
        EXPECT_TRUE(FormatThroughFmifs(letter));
        // Resolving the letter's root is the first use after the format and mounts the new file
        // system, so it is done as the owner. The result is empty if that fails.
        Impersonation impersonation(owner);
        const char16_t root[] = {letter, u':', u'\\', 0};
        return zel::platform::WindowsPathToPosix(root).value_or("");
    }
};

TEST_F(VolumeOwnershipTest, OnlyTheOwnerAndRootReachTheFilesAndNothingOnTheVolumeRaisesPrivileges) {
    SKIP_WITHOUT_NTFS();
    zel::Ref<driver::ICryptoDisk> disk;
    const std::string root = MountFormattedAsOwner(disk, u'R');
    ASSERT_EQ(root, mediaDirectory_ + "/nobody/vault");
    const std::string device = DevicePath(u'R');
    // FUSE is mounted on the directory that holds the device file, so that directory, not the
    // file, is what the mount table lists.
    const std::string deviceMount = std::filesystem::path(device).parent_path().string();
    for (const std::string& mountPoint : {root, deviceMount}) {
        const std::string options = MountOptionsOf(mountPoint);
        EXPECT_TRUE(HasOption(options, "nosuid") && HasOption(options, "nodev")) << mountPoint << ": " << options;
    }
    struct stat status {};
    ASSERT_EQ(::stat(root.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(status.st_mode & 077, 0u) << "nothing for group or others";

    const std::string file = Quoted(root + "/owned.txt");
    struct Case {
        uid_t user;
        std::string command;
        bool allowed;
    };
    // The order matters. The owner's first command creates owned.txt and docs, so the refusals
    // after it come from missing rights and not from missing files, and root's later read finds
    // both.
    const Case cases[] = {
        {owner, "echo mine > " + file + " && mkdir " + Quoted(root + "/docs") + " && cat " + file, true},
        {otherUser, "ls " + Quoted(root), false},
        {otherUser, "cat " + file, false},
        {otherUser, "echo theirs > " + Quoted(root + "/theirs.txt"), false},
        {otherUser, "rm -f " + file, false},
        {otherUser, "ls " + Quoted(mediaDirectory_ + "/nobody"), false},
        {otherUser, "ls " + Quoted(std::filesystem::path(deviceMount).parent_path().string()), false},
        {0, "cat " + file + " && ls " + Quoted(root + "/docs"), true},
        {owner, "ls " + Quoted(mediaDirectory_ + "/nobody"), true},
    };
    for (const Case& entry : cases)
        EXPECT_EQ(RunAs(entry.user, entry.command + " 2>/dev/null") == 0, entry.allowed)
            << "user " << entry.user << ": " << entry.command;
    // The other user's rm must have failed without removing the file, not merely have returned an
    // error.
    EXPECT_TRUE(std::filesystem::exists(root + "/owned.txt"));

    // A set-user-id copy of id made by root runs with the caller's rights.
    const std::string program = root + "/id";
    std::filesystem::copy_file("/usr/bin/id", program);
    ::chown(program.c_str(), 0, 0);
    ::chmod(program.c_str(), 04755);
    // id -u prints the effective user: 0 if the set-user-id bit were honoured, 65534 when nosuid
    // makes the kernel ignore it.
    EXPECT_EQ(RunAs(owner, "test \"$(" + Quoted(program) + " -u)\" = " + std::to_string(owner)), 0);
    struct statvfs flags {};
    ASSERT_EQ(::statvfs(root.c_str(), &flags), 0);
    EXPECT_TRUE((flags.f_flag & ST_NOSUID) && (flags.f_flag & ST_NODEV));

    // The block device: a process that is neither the warden nor one of its
    // children (the shell's child here) is refused, root included.
    EXPECT_NE(RunAs(0, "head -c 512 " + Quoted(device) + " >/dev/null 2>&1; exit $?"), 0);
    // The trailing exit keeps the shell from replacing itself with head. Head then runs as the
    // shell's child, one generation further from the warden, which is the case to be refused.
    EXPECT_NE(RunAs(owner, "head -c 512 " + Quoted(device) + " >/dev/null 2>&1; exit $?"), 0);

    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    EXPECT_TRUE(MountsBelow(directory_).empty());
    EXPECT_FALSE(std::filesystem::exists(root));
}

// Each refused place breaks one condition, so a wrong result points at the check concerned. The
// same disk is used throughout, which also shows that a refused mount leaves it fit for the
// successful one at the end.
TEST_F(VolumeOwnershipTest, AMountPointTheOwnerNamesIsAnEmptyDirectoryOfTheirs) {
    SKIP_WITHOUT_NTFS();
    const std::string places = directory_ + "/places";
    std::filesystem::create_directories(places + "/full");
    for (const char* name : {"empty", "roots", "full"}) std::filesystem::create_directories(places + "/" + name);
    std::ofstream(places + "/full/kept.txt") << "kept";
    std::ofstream(places + "/file") << "a file";
    std::filesystem::create_directory_symlink(places + "/empty", places + "/link");
    // The directory roots is left out on purpose: it is empty but belongs to root, so ownership
    // alone must get it refused. The link is given to the owner too, so that being a link is what
    // counts against it.
    for (const char* name : {"", "/empty", "/full", "/file"})
        ::chown((places + name).c_str(), owner, owner);
    ::chown(places.c_str(), owner, owner);
    ::lchown((places + "/link").c_str(), owner, owner);

    auto disk = CreateDisk("vault.cd");
    struct Case {
        const char* name;
        zel::result_t expected;
    };
    const Case refusals[] = {
        {"missing", zel::ePathNotFound}, {"file", zel::eAccessDenied}, {"roots", zel::eAccessDenied},
        {"full", zel::eAccessDenied},    {"link", zel::eAccessDenied}, {"../places/", zel::eInvalidPathName},
    };
    for (const Case& refusal : refusals) {
        // The mount point is set before the impersonation begins and replaces the one from the
        // previous round.
        ASSERT_TRUE(ZelSetDriveMountPoint(u'S', (places + "/" + refusal.name).c_str()));
        Impersonation impersonation(owner);
        EXPECT_EQ(Mount(*disk, u'S'), refusal.expected) << refusal.name;
        // A refusal must also leave no block device behind, not only no file system.
        EXPECT_TRUE(DevicePath(u'S').empty()) << refusal.name << ": nothing is mounted";
    }
    EXPECT_TRUE(MountsBelow(directory_).empty());
    EXPECT_TRUE(std::filesystem::exists(places + "/full/kept.txt"));

    ASSERT_TRUE(ZelSetDriveMountPoint(u'S', (places + "/empty").c_str()));
    {
        Impersonation impersonation(owner);
        ASSERT_EQ(Mount(*disk, u'S'), zel::sOk);
    }
    ASSERT_TRUE(FormatThroughFmifs(u'S'));
    ASSERT_TRUE(zel::platform::WindowsPathToPosix(u"S:\\"));
    EXPECT_EQ(RootDirectory(u'S'), places + "/empty");
    // The owner can write although the letter's first use, just above, was not made under their
    // identity.
    EXPECT_EQ(RunAs(owner, "echo mine > " + Quoted(places + "/empty/mine.txt")), 0);
    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    EXPECT_TRUE(std::filesystem::is_empty(places + "/empty")) << "the named directory stays, as it was";
}

}  // namespace
}  // namespace encryption::warden::test
