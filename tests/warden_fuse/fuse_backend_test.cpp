// The volume's block device as a FUSE file: what is written through it is
// what the volume holds, for the in-process view and across a remount; the
// mounts go with the unmount, the service and the host; what a crashed
// warden left is cleaned up; without FUSE the volume is served in process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "child_wait.h"
#include "host/host.h"
#include "warden/fuse/fuse_device.h"
#include "warden/volume/encrypted_volume.h"
#include "warden_fuse_fixture.h"
#include "win32/drive_map.h"

namespace encryption::warden::test {
namespace {

// Mounts volumes, over real FUSE where the kernel offers it, and compares two routes to the same
// bytes: the device file that DevicePath names, used with plain system calls, and the in-process
// helpers. Containers live below the fixture's directory_, so ResetWarden followed by OpenDisk
// shows what a container really kept. Other tests take the warden away by reset, host shutdown or
// SIGKILL and read the mount table to see what is left. Calling Warden() brings up the next
// warden, and that start is what cleans up after an earlier one.
TEST_F(WardenFuseTest, WritesThroughTheDeviceFileAreTheVolumesContentsAndSurviveARemount) {
    SKIP_WITHOUT_FUSE();
    auto disk = CreateDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'F'), zel::sOk);
    const std::string device = DevicePath(u'F');
    ASSERT_TRUE(device.starts_with(runtimeBase_ + "/")) << device;
    struct stat status {};
    ASSERT_EQ(::stat(device.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), volumeSize);
    struct stat devices {};
    // The device path ends in the devices directory, the letter and the file name, so two parents
    // up is the directory above the letters. With no group or other bits there, other users cannot
    // reach a device below it, whatever the modes further down say.
    ASSERT_EQ(::stat(std::filesystem::path(device).parent_path().parent_path().c_str(), &devices), 0);
    EXPECT_EQ(devices.st_mode & 077, 0u) << "the decrypted device stays private";

    // Unaligned, across sector edges, and up to the last byte.
    const auto middle = RandomBytes(3000, 1);
    const auto tail = RandomBytes(700, 2);
    {
        // The file lives in its own block because a device file still open would make the unforced
        // unmount further down fail with eSharingViolation.
        DeviceFile file(device);
        ASSERT_GE(file.descriptor, 0);
        // With 512-byte sectors, bytes 1000 to 3999 begin 488 bytes into sector 1 and end inside
        // sector 7, so both end sectors must be merged with what they held before.
        ASSERT_EQ(::pwrite(file.descriptor, middle.data(), middle.size(), 1000), ssize_t(middle.size()));
        ASSERT_EQ(::pwrite(file.descriptor, tail.data(), tail.size(), volumeSize - tail.size()), ssize_t(tail.size()));
        // The sync hands over whatever the kernel still holds for this file, so the in-process
        // reads below compare against data that has reached the volume.
        ASSERT_EQ(::fsync(file.descriptor), 0);
    }
    EXPECT_EQ(ReadInProcess(u'F', 1000, middle.size()), middle);
    EXPECT_EQ(ReadInProcess(u'F', volumeSize - tail.size(), tail.size()), tail);

    // What the process writes, the device shows at once (no stale cache).
    const auto inProcess = RandomBytes(512, 3);
    // Offset 1200 lies inside the range written through the device before, so a page the kernel
    // had kept from that write would show the old bytes here.
    ASSERT_EQ(WriteInProcess(u'F', 1200, inProcess), zel::sOk);
    {
        DeviceFile file(device);
        std::vector<unsigned char> readBack(inProcess.size());
        ASSERT_EQ(::pread(file.descriptor, readBack.data(), readBack.size(), 1200), ssize_t(readBack.size()));
        EXPECT_EQ(readBack, inProcess);
    }

    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    EXPECT_TRUE(MountsBelowRuntime().empty());
    EXPECT_FALSE(std::filesystem::exists(device));
    // A new warden and a freshly opened disk have nothing in memory from the first mount, so the
    // bytes read from here on come from the container.
    ResetWarden();
    disk = OpenDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'F'), zel::sOk);
    auto expected = middle;
    // The in-process write went to volume offset 1200 and middle starts at 1000, so it replaces
    // bytes 200 to 711 of the expected data.
    std::copy(inProcess.begin(), inProcess.end(), expected.begin() + 200);
    EXPECT_EQ(ReadInProcess(u'F', 1000, expected.size()), expected);
    DeviceFile file(DevicePath(u'F'));
    std::vector<unsigned char> readBack(tail.size());
    ASSERT_EQ(::pread(file.descriptor, readBack.data(), readBack.size(), volumeSize - tail.size()),
              ssize_t(readBack.size()));
    EXPECT_EQ(readBack, tail);
}

// The same descriptor stays open through both unmounts. The unforced one must be refused and leave
// the mount in place, and the forced one must remove the mount although the file is still open.
TEST_F(WardenFuseTest, AnOpenDeviceFileKeepsTheVolumeInUseUnlessForced) {
    SKIP_WITHOUT_FUSE();
    auto disk = CreateDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'G'), zel::sOk);
    DeviceFile file(DevicePath(u'G'));
    ASSERT_GE(file.descriptor, 0);
    EXPECT_EQ(disk->Unmount(false), zel::eSharingViolation);
    EXPECT_EQ(MountsBelowRuntime().size(), 1u);

    ASSERT_EQ(disk->Unmount(true), zel::sOk);
    EXPECT_TRUE(MountsBelowRuntime().empty());
    unsigned char byte = 0;
    EXPECT_EQ(::pread(file.descriptor, &byte, 1, 0), -1) << "the forced unmount cut the open file off";
    char device[256];
    // A result of 0 means that the letter has no device any more, so the drive map was cleared
    // together with the mount.
    EXPECT_EQ(ZelQueryDriveDevice(u'G', device, sizeof device), 0u);
}

// Covers two ways out: a warden reset while a device file is open and the disk is still
// referenced, and a host destroyed at the end of its scope. The second half reads the mount table
// itself, since that warden belongs to the host and not to the fixture.
TEST_F(WardenFuseTest, LeavingServiceAndHostLeaveNoMountBehind) {
    SKIP_WITHOUT_FUSE();
    {
        auto disk = CreateDisk("vault.cd");
        ASSERT_EQ(Mount(*disk, u'H'), zel::sOk);
        DeviceFile file(DevicePath(u'H'));
        ASSERT_GE(file.descriptor, 0);
        ResetWarden();
        disk = nullptr;
        EXPECT_TRUE(MountsBelowRuntime().empty());
    }
    {
        zel::host::HostOptions options;
        options.loadModule = false;
        options.stateDirectory = directory_ + "/state";
        // Declared outside the host's block because the path is needed after the host is gone,
        // when DevicePath could no longer supply it.
        std::string device;
        {
            zel::host::Host host(options);
            auto warden = host.Service<driver::ICryptoDiskManager>();
            const std::u16string path = DrivePath(directory_ + "/host.cd");
            // Locals are destroyed in reverse order, so this reference and the warden's are
            // released before the host itself shuts down.
            zel::Ref<driver::ICryptoDisk> disk;
            ASSERT_EQ(warden->CreateContainer(path.c_str(), 8192 + volumeSize, std::vector<unsigned char>(40, 1),
                                              disk.Receive()),
                      zel::sOk);
            ASSERT_EQ(Mount(*disk, u'H'), zel::sOk);
            device = DevicePath(u'H');
            ASSERT_TRUE(std::filesystem::exists(device));
        }
        std::ifstream mountinfo("/proc/self/mountinfo");
        const std::string table((std::istreambuf_iterator<char>(mountinfo)), std::istreambuf_iterator<char>());
        const std::string deviceDirectory = std::filesystem::path(device).parent_path().string();
        // A mount point in mountinfo is followed by a space. Searching with that space keeps a
        // longer path that merely begins with this one from matching.
        EXPECT_EQ(table.find(deviceDirectory + " "), std::string::npos) << table;
        // Two levels above the letter's directory is the warden's instance directory, which must
        // be gone as well, not just the mount inside it.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(deviceDirectory).parent_path().parent_path()));
    }
}

TEST_F(WardenFuseTest, AWardenCleansUpWhatACrashedOneLeftMounted) {
    SKIP_WITHOUT_FUSE();
    // A warden that died: its instance directory, its lock free, its FUSE mount still there.
    const std::string stale = runtimeBase_ + "/999999-0";
    std::filesystem::create_directories(stale + "/devices/K");
    std::filesystem::create_directories(stale + "/roots/K");
    std::ofstream(stale + "/lock").put('x');
    std::filesystem::permissions(runtimeBase_, std::filesystem::perms(0711));
    // The smallest volume a FuseDevice can serve here: 4096 bytes that read as zeros, with writes
    // accepted and dropped. The test needs only the mount, not its contents.
    class ZeroVolume final : public Volume {
    public:
        std::uint64_t Size() const override { return 4096; }
        zel::result_t Read(std::uint64_t, std::span<unsigned char> buffer) override {
            std::fill(buffer.begin(), buffer.end(), 0);
            return zel::sOk;
        }
        zel::result_t Write(std::uint64_t, std::span<const unsigned char>) override { return zel::sOk; }
        zel::result_t Flush() override { return zel::sOk; }
    };
    // Held by the test across the new warden's start, so the mount is still being served from this
    // process when the cleanup removes it.
    std::shared_ptr<FuseDevice> leftover;
    std::string why;
    ASSERT_EQ(FuseDevice::Start(stale + "/devices/K", "/stale.cd", std::make_shared<ZeroVolume>(), &leftover, &why), zel::sOk) << why;
    ASSERT_EQ(MountsBelowRuntime().size(), 1u);

    Warden();
    EXPECT_TRUE(MountsBelowRuntime().empty());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(LogContains("Cleaning up the leftovers of an earlier warden in \"" + stale + "\""));
    // Released last, when its mount has already been taken away by the warden.
    leftover.reset();
}

// A warden killed while it has a file of its own device open cannot end: the
// close at its exit waits for its own server, which is gone. The next warden
// cuts that device's connection, and the killed one ends.
TEST_F(WardenFuseTest, TheNextWardenFreesAKilledOneThatWaitsForItsOwnDevice) {
    SKIP_WITHOUT_FUSE();
    // The pipe tells the parent that the child has mounted its volume and holds the device open.
    // Killing it any earlier would not produce the wait this test is about.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    // The child leaves only through _exit or the signal, so it never runs the fixture's teardown
    // or the remaining tests a second time.
    if (killed == 0) {
        // A low descriptor, closed at exit before the FUSE connection's.
        const int low = ::open("/dev/null", O_RDONLY);
        auto disk = CreateDisk("vault.cd");
        if (Mount(*disk, u'K') != zel::sOk) ::_exit(2);
        const int device = ::open(DevicePath(u'K').c_str(), O_RDWR);
        // dup2 puts the device on the number reserved before the mount, below the descriptors that
        // the mount opened afterwards.
        if (device < 0 || ::dup2(device, low) != low) ::_exit(3);
        ::close(device);
        [[maybe_unused]] const auto written = ::write(ready[1], "y", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    // If the child fails it exits without writing. As the parent has closed its own write end, the
    // read then returns 0 and the test stops instead of hanging.
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ::kill(killed, SIGKILL);
    const auto reaped = [&](std::chrono::milliseconds patience) { return zel::testing::WaitForChild(killed, patience); };
    // A child that ends within a second was never stuck, so there is nothing for the next warden
    // to free and the test is skipped.
    if (reaped(std::chrono::seconds(1))) GTEST_SKIP() << "this kernel lets a killed server's own flush fail at once";

    Warden();
    const bool ended = reaped(std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the killed warden still waits for its own device";
    // Only reached when the cleanup did not work: forcing the unmount aborts the connection and
    // detaching drops the mount point, so a stuck child does not outlive the test.
    if (!ended) {
        for (const std::string& mountPoint : MountsBelowRuntime()) {
            ::umount2(mountPoint.c_str(), MNT_FORCE);
            ::umount2(mountPoint.c_str(), MNT_DETACH);
        }
        reaped(std::chrono::seconds(10));
    }
    EXPECT_TRUE(MountsBelowRuntime().empty());
    EXPECT_TRUE(LogContains("Cutting the devices of a killed warden that cannot end"));
}

// The fallback keeps in-process reads and writes working, but there is no device file, and a
// format through fmifs must fail. Mounting itself still succeeds, and the log says why the volume
// is served this way.
TEST_F(WardenFuseTest, WithoutFuseAVolumeIsServedInProcessAndCannotBeFormatted) {
    // A runtime base that cannot be a directory: the backend cannot use FUSE.
    std::ofstream(directory_ + "/file").put('x');
    runtimeBase_ = directory_ + "/file/run";
    auto disk = CreateDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'J'), zel::sOk);
    EXPECT_TRUE(LogContains("FUSE cannot be used"));
    EXPECT_TRUE(LogContains("Volume 'J' is served in process only"));
    const auto data = RandomBytes(1000, 4);
    ASSERT_EQ(WriteInProcess(u'J', 100, data), zel::sOk);
    EXPECT_EQ(ReadInProcess(u'J', 100, data.size()), data);
    EXPECT_FALSE(std::filesystem::exists(DevicePath(u'J')));
    EXPECT_FALSE(FormatThroughFmifs(u'J'));
    EXPECT_EQ(disk->Unmount(false), zel::sOk);
}

}  // namespace
}  // namespace encryption::warden::test
