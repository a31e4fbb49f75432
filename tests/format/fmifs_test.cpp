// The format library "fmifs.dll" on sparse image files bound to drive letters:
// through DiskFormat as the module uses it, and called directly for what its
// callback procedure hears.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "format/disk_format.h"
#include "format_test_support.h"
#include "image_volume.h"
#include "win32/drive_map.h"
#include "win32/fmifs.h"
#include "win32/library.h"

namespace {

using encryption::file_encryption::common::DiskFormat;
using encryption::file_encryption::common::DiskFormatParameters;
using format_test::CapturingTracer;
using format_test::ImageVolume;
using format_test::RecordingCallBack;
using format_test::RunTool;

constexpr std::size_t sixteenMiB = 16u << 20;

// One event heard by RecordingProcedure, with its data widened to a DWORD; commands whose data is
// not read leave 0.
struct Heard {
    DWORD command;
    DWORD data;
};
// The callback procedure takes no context pointer, so it needs a global place to record. One list
// per thread keeps formats on different threads apart.
thread_local std::vector<Heard> heard;

// Reads the argument in the width that belongs to the command, a DWORD for progress and a BYTE for
// done. The answer is 1, so the format is never cancelled from here.
BYTE RecordingProcedure(DWORD command, DWORD, void* argument) {
    DWORD data = 0;
    if (command == FormatCommandProgress) data = *static_cast<DWORD*>(argument);
    if (command == FormatCommandDone) data = *static_cast<BYTE*>(argument);
    heard.push_back({command, data});
    return 1;
}

bool HasMkntfs() {
    for (const char* path : {"/usr/sbin/mkntfs", "/sbin/mkntfs", "/usr/bin/mkntfs", "/bin/mkntfs"}) {
        if (access(path, X_OK) == 0) return true;
    }
    return false;
}

bool StrictlyRising(const std::vector<std::uint32_t>& values) {
    // Searches for a neighbour pair where the first is not smaller than the second. For 0, 5, 5
    // the pair 5, 5 is found and the result is false; lists with fewer than two values count as
    // rising.
    return std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) == values.end();
}

// Loads the real format library for each test. Tests go either through DiskFormat, with the tracer
// and callback below, or straight to the exported functions, with RecordingProcedure filling
// `heard`.
class FmifsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasMkntfs()) GTEST_SKIP() << "mkntfs (Debian package ntfs-3g) is not installed";
        // Returns to the default library directory, so that no directory set earlier decides which
        // fmifs.dll is loaded next.
        ZelSetSystemLibraryDirectory(nullptr);
        library_ = LoadLibraryW(u"fmifs.dll");
        ASSERT_NE(library_, nullptr) << "fmifs.dll next to libzel_platform.so, error " << GetLastError();
        formatEx2_ = reinterpret_cast<FormatEx2Function>(GetProcAddress(library_, "FormatEx2"));
        formatEx_ = reinterpret_cast<FormatExFunction>(GetProcAddress(library_, "FormatEx"));
        ASSERT_TRUE(formatEx2_ && formatEx_);
        // The list belongs to the thread and would otherwise still hold the previous test's
        // events.
        heard.clear();
    }
    void TearDown() override {
        // Also runs after a skipped SetUp, when nothing has been loaded.
        if (library_) FreeLibrary(library_);
    }

    DiskFormatParameters Request(const ImageVolume& volume, std::u16string label, std::uint32_t clusterSize,
                                 bool quickFormat) {
        return DiskFormatParameters{volume.Drive(), u"NTFS", std::move(label), clusterSize, quickFormat};
    }

    // Asks for a quick format, bypassing DiskFormat and its retries, so that the last error and
    // the single events can be checked.
    BOOL CallFormatEx2(std::u16string_view drive, DWORD mediaType, const char16_t* fileSystem, DWORD clusterSize) {
        const FormatEx2Parameters parameters{FormatEx2ParametersVersion, FormatEx2FlagQuick, u"Label", clusterSize, 0};
        // The view need not end in a null character, so it is copied to a string; that temporary
        // lives until the call has returned.
        return formatEx2_(std::u16string(drive).c_str(), mediaType, fileSystem, &parameters, &RecordingProcedure);
    }

    zel::Ref<CapturingTracer> tracer = zel::MakeSimpleObject<CapturingTracer>();
    zel::Ref<RecordingCallBack> callback = zel::MakeSimpleObject<RecordingCallBack>();
    HMODULE library_ = nullptr;
    FormatEx2Function formatEx2_ = nullptr;
    FormatExFunction formatEx_ = nullptr;
};

TEST_F(FmifsTest, DiskFormatLeavesNtfsWithTheAskedLabelAndClusterSizeAndRisingProgress) {
    struct Case {
        std::u16string label;
        const char* expectedLabel;
        std::uint32_t clusterSize;
        bool quickFormat;
        std::size_t imageSize;
    };
    const Case cases[] = {
        {u"Travel photos", "Travel photos", 4096, false, sixteenMiB},
        // The tail past the last whole 4 KiB takes no direct write.
        {u"Odd size", "Odd size", 4096, false, sixteenMiB + 1536},
        {u"-dash; $(touch x) \u00e9t\u00e9", "-dash; $(touch x) \xc3\xa9t\xc3\xa9", 8192, true, sixteenMiB},
    };
    // A value other than zero, so that sectors the format zeroed can be told from sectors it left
    // alone.
    constexpr char oldContent = '\xa5';
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.expectedLabel);
        ImageVolume volume(testCase.imageSize);
        volume.FillImageWith(oldContent);
        // The recorder collects over its whole life, so each case gets a new one.
        callback = zel::MakeSimpleObject<RecordingCallBack>();

        ASSERT_EQ(DiskFormat(tracer.Get(), Request(volume, testCase.label, testCase.clusterSize, testCase.quickFormat),
                             callback.Get()),
                  zel::sOk);

        EXPECT_EQ(callback->completions, std::vector<bool>{true});
        ASSERT_FALSE(callback->progress.empty());
        EXPECT_EQ(callback->progress.front(), 0u);
        EXPECT_EQ(callback->progress.back(), 100u);
        EXPECT_TRUE(StrictlyRising(callback->progress));
        if (!testCase.quickFormat) {
            EXPECT_GT(callback->progress.size(), 10u) << "a full format reports the zeroing as it goes";
            EXPECT_EQ(volume.SectorsFilledWith(oldContent), 0u) << "a full format writes every sector";
        } else {
            EXPECT_GT(volume.SectorsFilledWith(oldContent), 0u) << "a quick format writes the structures only";
        }
        EXPECT_EQ(volume.Label(), testCase.expectedLabel);
        EXPECT_EQ(volume.ClusterSize(), testCase.clusterSize);
        EXPECT_TRUE(volume.OtherFileIsUntouched());
        // The relative name matches the `touch x` in the third label, which a shell would have run
        // in the current directory.
        EXPECT_FALSE(std::filesystem::exists("x")) << "the label went through no shell";
    }
}

// Runs two full formats side by side with different labels, cluster sizes and callbacks, so that a
// report or setting reaching the wrong format would show.
TEST_F(FmifsTest, ThreadsFormattingAtOnceEachHearTheirOwnVolume) {
    ImageVolume first(sixteenMiB);
    ImageVolume second(sixteenMiB);
    zel::Ref<RecordingCallBack> secondCallback = zel::MakeSimpleObject<RecordingCallBack>();
    // Starts as a failure, so a thread that never stores a result cannot pass.
    zel::result_t firstResult = zel::eUnexpected;
    zel::result_t secondResult = zel::eUnexpected;

    std::thread firstThread(
        [&] { firstResult = DiskFormat(tracer.Get(), Request(first, u"First", 4096, false), callback.Get()); });
    std::thread secondThread([&] {
        secondResult = DiskFormat(tracer.Get(), Request(second, u"Second", 8192, false), secondCallback.Get());
    });
    firstThread.join();
    secondThread.join();

    EXPECT_EQ(firstResult, zel::sOk);
    EXPECT_EQ(secondResult, zel::sOk);
    for (const auto* recorded : {callback.Get(), secondCallback.Get()}) {
        EXPECT_EQ(recorded->completions, std::vector<bool>{true});
        // Reports from the other format mixed in would very likely repeat or lower a value.
        EXPECT_TRUE(StrictlyRising(recorded->progress));
        EXPECT_EQ(recorded->progress.back(), 100u);
    }
    EXPECT_EQ(first.Label(), "First");
    EXPECT_EQ(first.ClusterSize(), 4096u);
    EXPECT_EQ(second.Label(), "Second");
    EXPECT_EQ(second.ClusterSize(), 8192u);
}

// A child that another thread spawns holds a copy of every descriptor until it
// execs; one forked at the end of the format stands for it here.
pid_t childHoldingDescriptors = -1;
// Passes events on to RecordingProcedure, but forks at 100 percent, when the library still holds
// the device open. The child inherits the descriptors and just waits.
BYTE ForkingAtTheEndProcedure(DWORD command, DWORD data, void* argument) {
    // The command is tested first because the argument points at a DWORD for progress, but at a
    // single BYTE for done.
    if (command == FormatCommandProgress && *static_cast<DWORD*>(argument) == 100) {
        childHoldingDescriptors = fork();
        if (childHoldingDescriptors == 0) {
            pause();
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test process.
            _exit(0);
        }
    }
    return RecordingProcedure(command, data, argument);
}

TEST_F(FmifsTest, TheFormatsLockEndsWithTheFormatWhileAChildHoldsItsDescriptor) {
    ImageVolume volume(sixteenMiB);
    const FormatEx2Parameters parameters{FormatEx2ParametersVersion, FormatEx2FlagQuick, u"Label", 4096, 0};
    ASSERT_TRUE(
        formatEx2_(volume.Drive().c_str(), FormatMediaFixedDisk, u"NTFS", &parameters, &ForkingAtTheEndProcedure));
    // Shows that the fork happened, and guards the cleanup below: kill with -1 would signal every
    // process this one may signal.
    ASSERT_GT(childHoldingDescriptors, 0);
    struct Reap {
        ~Reap() {
            kill(childHoldingDescriptors, SIGKILL);
            // Collects the child as well, because the cancel test expects the process to have no
            // children left.
            waitpid(childHoldingDescriptors, nullptr, 0);
        }
    } reap;

    const int device = open(volume.ImagePath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    // A flock lock belongs to the open file description, which the child's copy keeps alive.
    // Closing the library's descriptor would therefore not release it; it has to be unlocked
    // explicitly. LOCK_NB makes a lock still held fail at once instead of hanging the test.
    EXPECT_EQ(flock(device, LOCK_EX | LOCK_NB), 0) << "the next user of the device finds it free";
    close(device);
}

TEST_F(FmifsTest, FormatExFormatsWithTheSevenArgumentCall) {
    ImageVolume volume(sixteenMiB);

    // The file system name is in lower case here, so it is matched without regard to case.
    ASSERT_TRUE(
        formatEx_(volume.Drive().c_str(), FormatMediaFixedDisk, u"ntfs", u"Seven", TRUE, 2048, &RecordingProcedure));

    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().command, FormatCommandDone);
    EXPECT_EQ(heard.back().data, 1u);
    EXPECT_EQ(volume.Label(), "Seven");
    EXPECT_EQ(volume.ClusterSize(), 2048u);
}

TEST_F(FmifsTest, CancelFromProgressStopsMkntfsAndReportsFailure) {
    // Four times the size used elsewhere, so that zeroing is still under way when the cancel
    // arrives.
    ImageVolume volume(64u << 20);
    callback->cancelAtPercent = 1;

    ASSERT_EQ(DiskFormat(tracer.Get(), Request(volume, u"Cancelled", 4096, false), callback.Get()), zel::sOk);

    EXPECT_EQ(callback->completions, std::vector<bool>{false});
    ASSERT_FALSE(callback->progress.empty());
    EXPECT_LT(callback->progress.back(), 90u) << "stopped while zeroing";
    int status = 0;
    errno = 0;
    // With WNOHANG, 0 would mean a child still running and a positive value one that had ended but
    // was not yet collected. -1 with ECHILD means that no child remains.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "mkntfs was reaped";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(volume.ImageHoldsNtfs()) << "mkntfs was ended before it wrote the volume";
}

TEST_F(FmifsTest, MountedVolumeIsInUseAndStaysAsItWas) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "mounting an image with ntfs-3g needs root and /dev/fuse";
    }
    ImageVolume volume(sixteenMiB);
    // Gives ntfs-3g a volume to mount, with a label that shows later whether a refused format
    // wrote to it.
    ASSERT_EQ(DiskFormat(tracer.Get(), Request(volume, u"Before", 4096, true), callback.Get()), zel::sOk);
    const std::string root = volume.Directory() + "/root";
    std::filesystem::create_directory(root);
    ASSERT_EQ(RunTool({"ntfs-3g", volume.ImagePath(), root}, false).exitCode, 0);
    // Unmounts on every way out of the test. It is declared after the volume and so runs before
    // the volume is destroyed. After the explicit unmount at the end it merely fails, which is
    // ignored.
    struct Unmount {
        std::string root;
        ~Unmount() { umount2(root.c_str(), 0); }
    } unmount{root};
    // The letter's root does not lead to the mount yet, so the library must recognise the mounted
    // image by itself.
    EXPECT_FALSE(CallFormatEx2(volume.Drive(), FormatMediaFixedDisk, u"NTFS", 4096));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "mounted, though not at the letter's root";
    heard.clear();
    // From here the letter's root is the mount point, the second way in which a volume can be in
    // use.
    ASSERT_TRUE(ZelSetDriveRoot(volume.Letter(), root.c_str()));

    ASSERT_FALSE(CallFormatEx2(volume.Drive(), FormatMediaFixedDisk, u"NTFS", 4096));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Exactly two events: the in-use notice, then done with 0. No progress is reported, as nothing
    // was started.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].command, FormatCommandVolumeInUse);
    EXPECT_EQ(heard[1].command, FormatCommandDone);
    EXPECT_EQ(heard[1].data, 0u);

    // The old recorder already holds the completion of the first format.
    callback = zel::MakeSimpleObject<RecordingCallBack>();
    ASSERT_EQ(DiskFormat(tracer.Get(), Request(volume, u"After", 4096, true), callback.Get()), zel::sOk);
    EXPECT_EQ(callback->completions, std::vector<bool>{false});
    const auto lines = tracer->Lines();
    // One trace line for each of DiskFormat's five attempts, while the caller hears a single
    // completion.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("VolumeInUse(8)") != line.npos; }),
              5);

    // Unmounted before the label is read; "Before" still being there shows that none of the
    // refused formats replaced the volume.
    ASSERT_EQ(umount2(root.c_str(), 0), 0);
    EXPECT_EQ(volume.Label(), "Before");
}

TEST_F(FmifsTest, BadInputFailsWithAClearErrorAndWritesNothing) {
    ImageVolume volume(sixteenMiB);
    const WCHAR unbound = format_test::FreeDriveLetter();
    const std::u16string drive = volume.Drive();
    struct Case {
        const char* name;
        std::u16string drive;
        DWORD mediaType;
        const char16_t* fileSystem;
        DWORD clusterSize;
        DWORD error;
    };
    // Each case departs from a valid call in one value, so the expected error can be traced to
    // that value. 3000, for example, lies between the powers 2048 and 4096.
    const Case cases[] = {
        {"letter not bound", std::u16string{unbound, u':', u'\\'}, 11, u"NTFS", 4096, ERROR_INVALID_DRIVE},
        {"other file system", drive, 11, u"FAT32", 4096, ERROR_NOT_SUPPORTED},
        {"path below the root", drive + u"sub", 11, u"NTFS", 4096, ERROR_INVALID_NAME},
        {"cluster size not a power of two", drive, 11, u"NTFS", 3000, ERROR_INVALID_PARAMETER},
        {"removable media type", drive, 12, u"NTFS", 4096, ERROR_INVALID_PARAMETER},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        heard.clear();
        EXPECT_FALSE(CallFormatEx2(testCase.drive, testCase.mediaType, testCase.fileSystem, testCase.clusterSize));
        // Read straight after the call, before anything else can change the thread's last error.
        EXPECT_EQ(GetLastError(), testCase.error);
        // Even a call refused at the start ends with a done event, and that is the only one.
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].command, FormatCommandDone);
        EXPECT_EQ(heard[0].data, 0u);
    }
    EXPECT_TRUE(volume.ImageIsAllZeros());
    EXPECT_TRUE(volume.OtherFileIsUntouched());

    // The same volume takes a valid request, so the refusals above were due to their input.
    ASSERT_EQ(DiskFormat(tracer.Get(), Request(volume, u"Label", 4096, true), callback.Get()), zel::sOk);
    DiskFormatParameters unboundRequest = Request(volume, u"Label", 4096, true);
    unboundRequest.drive = std::u16string{unbound, u':', u'\\'};
    // Through DiskFormat the unbound letter is no error result: it shows in the false completion
    // and in the trace, where 15 is ERROR_INVALID_DRIVE.
    ASSERT_EQ(DiskFormat(tracer.Get(), unboundRequest, callback.Get()), zel::sOk);
    // Both formats reported to the same callback, the valid one first.
    EXPECT_EQ(callback->completions, (std::vector<bool>{true, false}));
    EXPECT_TRUE(tracer->Contains("FormatEx2 for [" + std::string{char(unbound)} + ":\\] ended with system error 15."));
}

TEST_F(FmifsTest, MkntfsRefusingTheDeviceIsAFailedFormat) {
    ImageVolume volume(1u << 20);  // below what mkntfs accepts

    EXPECT_FALSE(CallFormatEx2(volume.Drive(), FormatMediaFixedDisk, u"NTFS", 4096));

    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().command, FormatCommandDone);
    EXPECT_EQ(heard.back().data, 0u);
    // 100 percent is kept for a format that succeeded, so a refused one must stop short of it.
    for (const Heard& report : heard) {
        if (report.command == FormatCommandProgress) {
            EXPECT_LT(report.data, 100u);
        }
    }
    EXPECT_FALSE(volume.ImageHoldsNtfs());
}

TEST_F(FmifsTest, DeviceThatIsNoVolumeOrNotWritableIsRefused) {
    ImageVolume volume(sixteenMiB);
    const WCHAR directoryLetter = format_test::FreeDriveLetter();
    ASSERT_TRUE(ZelBindDriveLetter(directoryLetter, volume.Directory().c_str(), nullptr));
    // Gives the letter back on every way out, including failed assertions and the skip below.
    struct Unbind {
        WCHAR letter;
        ~Unbind() { ZelUnbindDriveLetter(letter); }
    } unbind{directoryLetter};
    // A letter without the trailing backslash passes the name check; the refusal is about what the
    // letter is bound to.
    EXPECT_FALSE(CallFormatEx2(std::u16string{directoryLetter, u':'}, FormatMediaFixedDisk, u"NTFS", 4096));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << "a directory is no device";

    // Root writes through permission bits, so the image is made immutable instead.
    const int fd = open(volume.ImagePath().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Reads the flags, adds the immutable bit and writes them back. If reading fails, && stops
    // before the write, so flags that were never read are not stored.
    const bool immutable =
        ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    // Without the flag, root cannot be kept from writing and the test is skipped. For other users
    // the mode 0444 is enough.
    if (!immutable) {
        close(fd);
        if (geteuid() == 0) GTEST_SKIP() << "the file system of /tmp has no immutable flag";
        ASSERT_EQ(chmod(volume.ImagePath().c_str(), 0444), 0);
    }
    // Takes the flag off again, since an immutable file cannot be deleted. It is declared after
    // the volume, so it runs before the volume is destroyed.
    struct Restore {
        int fd;
        bool immutable;
        ~Restore() {
            // In this case the descriptor was already closed above, and its number must not be
            // used again.
            if (!immutable) return;
            int flags = 0;
            // Reads the flags anew, so that just the one bit changes.
            ioctl(fd, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
            close(fd);
        }
    } restore{fd, immutable};

    // Drops the event left by the refused directory, so that the count below covers this call
    // alone.
    heard.clear();
    EXPECT_FALSE(CallFormatEx2(volume.Drive(), FormatMediaFixedDisk, u"NTFS", 4096));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].command, FormatCommandDone);
    EXPECT_TRUE(volume.ImageIsAllZeros());
    EXPECT_TRUE(volume.OtherFileIsUntouched());
}

}  // namespace
