/*
 * Checks what the layer reports and changes for whole drives: free space, file system name, label
 * and access to the root. Z: is the system's own root and Q: is unbound, while other letters are
 * bound to temporary directories for the length of a test. The last test mounts a real NTFS image,
 * so it runs only as root with the needed tools installed and is skipped elsewhere.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "drive_binding.h"
#include "temporary_directory.h"
#include "win32/security.h"
#include "win32/volume.h"

namespace {

namespace fs = std::filesystem;

TEST(VolumeLayerTest, FreeSpaceAndVolumeInformation) {
    ULONGLONG free = 0, total = 0, totalFree = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"Z:\\tmp", &free, &total, &totalFree));
    EXPECT_GT(total, 0u);
    EXPECT_LE(totalFree, total);
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"Q:\\", &free, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    char16_t fileSystem[64] = {};
    DWORD serial = 0, maximumComponent = 0;
    ASSERT_TRUE(GetVolumeInformationW(u"Z:\\", nullptr, 0, &serial, &maximumComponent, nullptr, fileSystem, 64));
    EXPECT_GT(std::u16string(fileSystem).size(), 0u);
    EXPECT_EQ(maximumComponent, 255u);
    // One unit has room for the terminator alone, so no file system name fits.
    EXPECT_FALSE(GetVolumeInformationW(u"Z:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 1));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(VolumeLayerTest, LabelsBelongToTheDrive) {
    files_test::TemporaryDirectory directory;
    const files_test::DriveBinding drive(u'X', directory.Posix().string());
    ASSERT_TRUE(drive.Bound());
    char16_t label[40] = {};
    ASSERT_TRUE(GetVolumeInformationW(u"X:\\", label, 40, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(std::u16string(label), u"");
    ASSERT_TRUE(SetVolumeLabelW(u"X:\\", u"Ann's vault \u00e4"));
    // `sub` was not created, so this works only if the path is reduced to the drive root before
    // the label is looked up.
    ASSERT_TRUE(GetVolumeInformationW(u"X:\\sub\\..", label, 40, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(std::u16string(label), u"Ann's vault \u00e4");
    EXPECT_FALSE(SetVolumeLabelW(u"X:\\", std::u16string(33, u'a').c_str()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // A null label removes the stored one, and the next query succeeds with an empty string.
    ASSERT_TRUE(SetVolumeLabelW(u"X:\\", nullptr));
    ASSERT_TRUE(GetVolumeInformationW(u"X:\\", label, 40, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(std::u16string(label), u"");
}

TEST(VolumeLayerTest, NullAccessListOpensTheDriveRootOnly) {
    files_test::TemporaryDirectory directory;
    // Starts from owner-only access, so that the full permissions seen below can only come from
    // the call.
    fs::permissions(directory.Posix(), fs::perms::owner_all, fs::perm_options::replace);
    const files_test::DriveBinding drive(u'X', directory.Posix().string());
    ASSERT_TRUE(drive.Bound());
    char16_t name[] = u"X:";
    // The DACL flag with a null list means access for everyone, which turns mode 0700 into 0777 on
    // the bound directory.
    EXPECT_EQ(SetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(fs::status(directory.Posix()).permissions(), fs::perms::all);
    char16_t system[] = u"Z:";
    // The same request for Z: would open the root of the whole system, so it is denied.
    EXPECT_EQ(SetNamedSecurityInfoW(system, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr),
              ERROR_ACCESS_DENIED);
    char16_t unbound[] = u"Q:";
    EXPECT_EQ(SetNamedSecurityInfoW(unbound, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr),
              ERROR_PATH_NOT_FOUND);
    // `name` worked above; only the kind of information differs, and an owner change is refused as
    // a parameter.
    EXPECT_EQ(SetNamedSecurityInfoW(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr),
              ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

// True only if the shell ran and the command exited with 0. The shell splits the text, so paths
// put into it must contain no spaces or special characters.
bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// An NTFS image mounted with ntfs-3g, as the warden mounts a formatted volume.
class NtfsMount {
public:
    explicit NtfsMount(const files_test::TemporaryDirectory& directory)
        : image_(directory.Posix("image").string()), root_(directory.Posix("root").string()) {
        fs::create_directory(root_);
        // Each step needs the one before: a 16 MiB file, an NTFS file system in it, then the
        // mount. `-F` makes mkntfs accept a plain file instead of a block device.
        mounted_ = Runs("truncate -s 16M " + image_) && Runs("/usr/sbin/mkntfs -F -q -f -L Seven " + image_) &&
                   Runs("ntfs-3g " + image_ + " " + root_);
    }
    ~NtfsMount() {
        // A lazy unmount detaches the tree even if something still uses it, so the directory can
        // be cleaned up afterwards.
        if (mounted_) umount2(root_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    const std::string& Root() const { return root_; }

private:
    std::string image_, root_;
    bool mounted_ = false;
};

TEST(VolumeLayerTest, AnNtfsVolumeMountedThroughFuseIsNtfs) {
    if (geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/usr/sbin/mkntfs")) {
        GTEST_SKIP() << "mounting NTFS with ntfs-3g needs root, /dev/fuse and the ntfs-3g package";
    }
    // Destruction runs in reverse order: the binding goes first, then the mount, and the directory
    // last, once nothing is mounted inside it.
    files_test::TemporaryDirectory directory;
    const NtfsMount mount(directory);
    ASSERT_TRUE(mount.Mounted());
    const files_test::DriveBinding drive(u'W', mount.Root());
    ASSERT_TRUE(drive.Bound());
    char16_t fileSystem[16] = {};
    ASSERT_TRUE(GetVolumeInformationW(u"W:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 16));
    // The kernel lists an ntfs-3g mount under a FUSE type, so the layer has to work out the NTFS
    // name itself.
    EXPECT_EQ(std::u16string(fileSystem), u"NTFS");
    // Asking Z: as well guards against an answer of NTFS for every drive.
    ASSERT_TRUE(GetVolumeInformationW(u"Z:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 16));
    EXPECT_NE(std::u16string(fileSystem), u"NTFS");
}

}  // namespace
