// The device file goes through the kernel's page cache with write-back
// caching: every other view of the volume (callers in the process, the direct
// writer) agrees with it; a write the volume cannot store reaches the
// writer's fsync and the unmount; a server that dies takes its mounts along
// instead of leaving the warden hanging on them.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "encryption/driver/direct_writer.h"
#include "warden_fuse_fixture.h"

namespace encryption::warden::test {
namespace {

constexpr std::size_t page = 4096;

TEST_F(WardenFuseTest, EveryViewOfTheVolumeAgreesWithTheDevicesPageCache) {
    SKIP_WITHOUT_FUSE();
    auto disk = CreateDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'L'), zel::sOk);
    DeviceFile device(DevicePath(u'L'));
    ASSERT_GE(device.descriptor, 0);

    // Written to the device and not synced: the process reads it all the same.
    const auto cached = RandomBytes(page, 1);
    ASSERT_TRUE(device.Write(2 * page, cached));
    EXPECT_EQ(ReadInProcess(u'L', 2 * page, page), cached);

    // A direct write into a page the cache holds changed: the cached change
    // goes first, so neither write undoes the other.
    const auto around = RandomBytes(page, 2);
    ASSERT_TRUE(device.Write(4 * page, around));
    zel::Ref<zel::IObject> writerObject;
    ASSERT_EQ(disk->OpenDirectWriter(key_, writerObject.Receive()), zel::sOk);
    zel::Ref<driver::IDirectWriter> writer;
    ASSERT_EQ(writerObject.QueryInto(writer), zel::sOk);
    const auto direct = RandomBytes(512, 3);
    ASSERT_EQ(writer->Write(4 * page + 1024, zel::ConstByteRange(direct)), zel::sOk);
    auto expected = around;
    std::copy(direct.begin(), direct.end(), expected.begin() + 1024);
    EXPECT_EQ(device.Read(4 * page, page), expected);
    EXPECT_EQ(ReadInProcess(u'L', 4 * page, page), expected);

    // A page the device has read, then written in the process at an odd
    // offset: the device shows the new bytes, not its cached ones.
    ASSERT_EQ(device.Read(6 * page, page).size(), page);
    const auto inProcess = RandomBytes(300, 4);
    ASSERT_EQ(WriteInProcess(u'L', 6 * page + 100, inProcess), zel::sOk);
    const auto shown = device.Read(6 * page + 100, inProcess.size());
    EXPECT_EQ(shown, inProcess);
    ASSERT_EQ(::fsync(device.descriptor), 0);
}

TEST_F(WardenFuseTest, AWriteTheVolumeCannotStoreReachesFsyncAndTheNextUnmount) {
    SKIP_WITHOUT_FUSE();
    struct Case {
        const char* what;
        bool containerRefuses;
        std::uint64_t offset;
        std::size_t length;
        int fsyncError;
        zel::result_t unmountResult;
    };
    const Case cases[] = {
        {"a write past the end of the volume", false, volumeSize - page, page + 1, ENOSPC, zel::eInvalidSize},
        {"a write the container refuses", true, 8 * page, 16 * page, EIO, zel::eMediaError},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        auto plan = std::make_shared<FaultPlan>();
        fileSystem_ = std::make_shared<FaultyFileSystem>(plan);
        ResetWarden();
        std::filesystem::remove(directory_ + "/vault.cd");
        auto disk = CreateDisk("vault.cd");
        ASSERT_EQ(Mount(*disk, u'M'), zel::sOk);
        const std::string path = DevicePath(u'M');
        {
            DeviceFile device(path);
            ASSERT_GE(device.descriptor, 0);
            if (test.containerRefuses) plan->writeBudget = 0;
            const auto data = RandomBytes(test.length, 5);
            const ssize_t written = ::pwrite(device.descriptor, data.data(), data.size(), off_t(test.offset));
            const int writeError = errno;
            // The kernel may refuse at once; with its cache it reports at fsync.
            if (written < 0) {
                EXPECT_EQ(writeError, test.fsyncError);
            } else {
                EXPECT_EQ(::fsync(device.descriptor), -1);
                EXPECT_EQ(errno, test.fsyncError);
            }
        }
        plan->writeBudget = -1;
        EXPECT_EQ(disk->Unmount(false), test.unmountResult);
        EXPECT_TRUE(std::filesystem::exists(path)) << "the volume stays mounted";
        EXPECT_EQ(disk->Unmount(false), zel::sOk) << "the error is reported once";
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Mounts the FUSE control file system on a directory of its own, where a
// connection can be aborted as the kernel would abort it.
class ControlFileSystem {
public:
    ControlFileSystem() {
        directory_ = (std::filesystem::temp_directory_path() / "warden-fusectl-XXXXXX").string();
        mounted_ = ::mkdtemp(directory_.data()) && ::mount("fusectl", directory_.c_str(), "fusectl", 0, nullptr) == 0;
    }
    ~ControlFileSystem() {
        if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
        ::rmdir(directory_.c_str());
    }
    bool Mounted() const { return mounted_; }
    bool Abort(const std::string& mountPoint) const {
        struct stat status {};
        if (::stat(mountPoint.c_str(), &status) != 0) return false;
        const unsigned long number = (static_cast<unsigned long>(major(status.st_dev)) << 20) | minor(status.st_dev);
        std::ofstream abort(directory_ + "/" + std::to_string(number) + "/abort");
        abort << "1";
        return static_cast<bool>(abort.flush());
    }

private:
    std::string directory_;
    bool mounted_ = false;
};

TEST_F(WardenFuseTest, ADeviceWhoseServerEndsTakesItsMountsAlongAndFailsTheVolume) {
    SKIP_WITHOUT_NTFS();
    ControlFileSystem control;
    if (!control.Mounted()) GTEST_SKIP() << "the FUSE control file system cannot be mounted here";
    auto disk = CreateDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'N'), zel::sOk);
    ASSERT_TRUE(FormatThroughFmifs(u'N'));
    const std::string root = RootDirectory(u'N');
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(MountsBelow(directory_).size(), 2u);
    const std::string device = DevicePath(u'N');

    ASSERT_TRUE(control.Abort(std::filesystem::path(device).parent_path().string()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!MountsBelow(directory_).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(MountsBelow(directory_).empty()) << "neither the device nor its file system stays mounted";
    EXPECT_TRUE(LogContains("The block device of volume 'N' failed (the kernel ended the FUSE connection)"));
    EXPECT_TRUE(ReadInProcess(u'N', 0, 512).empty()) << "the volume fails";
    EXPECT_EQ(disk->Unmount(false), zel::eNotReady) << "what the cache held is lost, and the unmount says so";
    EXPECT_EQ(disk->Unmount(false), zel::sOk);
}

}  // namespace
}  // namespace encryption::warden::test
