// A volume that holds NTFS: formatted through "fmifs.dll" while mounted, it
// becomes the letter's root on first use; its files outlive an unmount and a
// remount with the same key; a forced unmount takes it away with files open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "warden_fuse_fixture.h"
#include "win32/drive_map.h"
#include "win32/security_token.h"
#include "win32/thread.h"
#include "zel_platform/unique_fd.h"

namespace encryption::warden::test {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class NtfsVolumeTest : public WardenFuseTest {
protected:
    // A mounted, freshly formatted volume under `letter` with its root in use.
    zel::Ref<driver::ICryptoDisk> MountFormatted(char16_t letter) {
        auto disk = CreateDisk("vault.cd");
        EXPECT_EQ(Mount(*disk, letter), zel::sOk);
        EXPECT_TRUE(RootDirectory(letter).empty()) << "an unformatted volume has no root";
        EXPECT_TRUE(FormatThroughFmifs(letter));
        return disk;
    }
};

TEST_F(NtfsVolumeTest, AFormattedVolumesFilesAreUnderItsLetterAndSurviveARemount) {
    SKIP_WITHOUT_NTFS();
    auto disk = MountFormatted(u'N');
    const auto hello = zel::platform::WindowsPathToPosix(u"N:\\hello.txt");
    ASSERT_TRUE(hello) << "the first use of N:\\ mounts the new file system";
    const std::string root = RootDirectory(u'N');
    EXPECT_EQ(root, mediaDirectory_ + "/root/vault") << "<media>/<user>/<label>";
    EXPECT_EQ(*hello, root + "/hello.txt");
    std::ofstream(*hello) << "kept under the key";
    std::filesystem::create_directory(root + "/docs");
    EXPECT_EQ(MountsBelowRuntime().size(), 1u) << "the block device";
    EXPECT_EQ(MountsBelowMedia(), std::vector<std::string>{root}) << "the file system";

    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    EXPECT_TRUE(MountsBelow(directory_).empty());
    EXPECT_FALSE(std::filesystem::exists(root)) << "the mount point was made for the mount";
    EXPECT_FALSE(zel::platform::WindowsPathToPosix(u"N:\\hello.txt"));

    ResetWarden();
    disk = OpenDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'N'), zel::sOk);
    const std::string remounted = RootDirectory(u'N');
    ASSERT_FALSE(remounted.empty()) << "a volume holding NTFS is mounted with it";
    EXPECT_EQ(ReadText(remounted + "/hello.txt"), "kept under the key");
    EXPECT_TRUE(std::filesystem::is_directory(remounted + "/docs"));
    EXPECT_TRUE(LogContains("The NTFS file system of volume 'N' is mounted on"));
}

TEST_F(NtfsVolumeTest, AnOpenFileKeepsTheVolumeInUseAndAForcedUnmountTakesItAway) {
    SKIP_WITHOUT_NTFS();
    auto disk = MountFormatted(u'O');
    ASSERT_TRUE(zel::platform::WindowsPathToPosix(u"O:\\"));
    const std::string path = RootDirectory(u'O') + "/open.txt";
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, "abc", 3), 3);

    EXPECT_EQ(disk->Unmount(false), zel::eSharingViolation);
    EXPECT_EQ(MountsBelow(directory_).size(), 2u);
    ASSERT_EQ(disk->Unmount(true), zel::sOk);
    EXPECT_TRUE(MountsBelow(directory_).empty());
    EXPECT_EQ(::write(descriptor, "def", 3), -1) << "the open file is cut off";
    ::close(descriptor);

    // The volume mounts again with its key.
    ResetWarden();
    disk = OpenDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'O'), zel::sOk);
    EXPECT_FALSE(DevicePath(u'O').empty());
    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    EXPECT_TRUE(MountsBelow(directory_).empty());
}

// A use that ends a moment after the unmount was asked for (a program closing
// a file, a child holding its parent's descriptors until it executes) does
// not keep the volume mounted.
TEST_F(NtfsVolumeTest, AFileClosedAMomentAfterTheUnmountBeganDoesNotKeepTheVolumeInUse) {
    SKIP_WITHOUT_NTFS();
    auto disk = MountFormatted(u'Q');
    ASSERT_TRUE(zel::platform::WindowsPathToPosix(u"Q:\\"));
    const int descriptor = ::open((RootDirectory(u'Q') + "/closing.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    std::thread closer([descriptor] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::close(descriptor);
    });
    const zel::result_t unmounted = disk->Unmount(false);
    closer.join();
    EXPECT_EQ(unmounted, zel::sOk);
    EXPECT_TRUE(MountsBelow(directory_).empty());
}

// A warden that is killed leaves its mounts behind, the file system on its
// mount point below the media directory included; the next warden takes them
// all away, and the mount point made for them.
TEST_F(NtfsVolumeTest, TheNextWardenCleansUpTheMountsOfAKilledOne) {
    SKIP_WITHOUT_NTFS();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        auto disk = MountFormatted(u'K');
        const auto root = zel::platform::WindowsPathToPosix(u"K:\\");
        const std::string line = root.value_or("") + "\n";
        [[maybe_unused]] const auto written = ::write(ready[1], line.data(), line.size());
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    std::string root;
    for (char character; ::read(ready[0], &character, 1) == 1 && character != '\n';) root += character;
    ::close(ready[0]);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ASSERT_EQ(root, mediaDirectory_ + "/root/vault");
    EXPECT_EQ(MountsBelow(directory_).size(), 2u) << "the killed warden cleaned up nothing";

    Warden();
    EXPECT_TRUE(MountsBelow(directory_).empty());
    EXPECT_FALSE(std::filesystem::exists(root)) << "the mount point made for the mount is gone";
    EXPECT_TRUE(std::filesystem::exists(mediaDirectory_ + "/root"));
}

// A format unmounts the volume's idle file system and the new one is mounted
// on the same directory; while a file of it is open, the format is refused and
// the file system stays as it was.
TEST_F(NtfsVolumeTest, AFormatUnmountsAnIdleFileSystemAndTheNewOneTakesItsDirectory) {
    SKIP_WITHOUT_NTFS();
    auto disk = MountFormatted(u'P');
    ASSERT_TRUE(zel::platform::WindowsPathToPosix(u"P:\\"));
    const std::string root = RootDirectory(u'P');
    std::ofstream(root + "/old.txt") << "old";
    {
        const zel::platform::UniqueFd held(::open((root + "/old.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held.Valid());
        EXPECT_FALSE(FormatThroughFmifs(u'P'));
        EXPECT_EQ(RootDirectory(u'P'), root) << "a refused format leaves the file system mounted";
        EXPECT_EQ(ReadText(root + "/old.txt"), "old");
    }
    ASSERT_TRUE(FormatThroughFmifs(u'P'));
    EXPECT_TRUE(LogContains("The NTFS file system of volume 'P' is unmounted from \"" + root + "\" for a format."));
    EXPECT_EQ(RootDirectory(u'P'), root) << "the first use after the format mounts the new file system";
    EXPECT_EQ(MountsBelowMedia(), std::vector<std::string>{root}) << "one file system, on the same directory";
    EXPECT_FALSE(std::filesystem::exists(root + "/old.txt")) << "a new file system";
    EXPECT_FALSE(LogContains("The block device of volume 'P' failed")) << "the unmount for the format is no failure";

    // A cancelled format leaves the volume mounted, its file system gone or
    // mounted again on the same directory; the next format takes it too.
    std::ofstream(root + "/new.txt") << "new";
    EXPECT_FALSE(FormatThroughFmifs(u'P', FormatKind::FullCancelled));
    const std::string afterCancel = RootDirectory(u'P');
    EXPECT_TRUE(afterCancel.empty() || afterCancel == root) << afterCancel;
    EXPECT_FALSE(DevicePath(u'P').empty()) << "the volume stays mounted";
    ASSERT_TRUE(FormatThroughFmifs(u'P'));
    EXPECT_EQ(RootDirectory(u'P'), root);
    EXPECT_EQ(MountsBelowMedia(), std::vector<std::string>{root});
    EXPECT_FALSE(std::filesystem::exists(root + "/new.txt"));
    EXPECT_EQ(disk->Unmount(false), zel::sOk);
    EXPECT_TRUE(MountsBelow(directory_).empty());
    EXPECT_FALSE(std::filesystem::exists(root)) << "the directory made for the mount goes with it";
}

}  // namespace
}  // namespace encryption::warden::test

namespace encryption::warden::test {
namespace {

TEST_F(NtfsVolumeTest, ACallerImpersonatingAUserMountsAndMakesFilesAsThatUser) {
    SKIP_WITHOUT_NTFS();
    if (::geteuid() != 0) GTEST_SKIP() << "impersonating another user needs root";
    constexpr DWORD user = 65534;
    std::filesystem::permissions(directory_, std::filesystem::perms(0711));
    auto disk = CreateDisk("vault.cd");
    {
        Impersonation impersonation(user);
        ASSERT_TRUE(impersonation.Active());
        ASSERT_EQ(Mount(*disk, u'Q'), zel::sOk);
        EXPECT_TRUE(Impersonation::ThreadImpersonates()) << "the mount gave the caller's identity back";
    }
    ASSERT_TRUE(FormatThroughFmifs(u'Q'));
    std::string path;
    {
        Impersonation impersonation(user);
        const auto root = zel::platform::WindowsPathToPosix(u"Q:\\");
        ASSERT_TRUE(root) << "the impersonating caller's first use mounts the file system";
        path = *root + "/mine.txt";
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor, 0) << std::strerror(errno);
        ::close(descriptor);
        EXPECT_TRUE(Impersonation::ThreadImpersonates());
    }
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user);
    EXPECT_EQ(disk->Unmount(false), zel::sOk);
}

}  // namespace
}  // namespace encryption::warden::test
