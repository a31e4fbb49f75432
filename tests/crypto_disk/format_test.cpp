// Formatting a mounted disk through the module's real format service: the
// system's format library is a fake that plays a script of callback events,
// or the real one against the warden's volumes.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "disk_operations_test_support.h"
#include "encryption/crypto_disk/result_codes.h"
#include "fake_fmifs.h"
#include "frame/win32_result.h"
#include "win32/drive_map.h"
#include "win32/library.h"
#include "win32/unicode.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;
using Kind = RecordedEvent::Kind;

// The tests also write this letter out in expected paths and trace texts such as "F:\\", so a
// change here has to be made there too.
constexpr char16_t formatLetter = u'F';

fake_fmifs::Event Progress(DWORD percent) { return {FormatCommandProgress, percent, fake_fmifs::ArgumentKind::Value}; }
fake_fmifs::Event Done(bool succeeded) { return {FormatCommandDone, succeeded ? 1u : 0u, fake_fmifs::ArgumentKind::Value}; }

// Makes the system library directory one of the fake format libraries'
// ("fake_both" has both format functions, "fake_none" neither) while it lives.
class FakeFormatLibrary {
public:
    // The directory is switched first, then the same library is loaded here to reach the state in
    // which it records its calls. The state is reset at this point, so a test has to set its
    // script after constructing this object.
    explicit FakeFormatLibrary(const std::string& name) {
        const std::string directory = std::string(FAKE_FMIFS_ROOT) + "/" + name;
        EXPECT_TRUE(ZelSetSystemLibraryDirectory(zel::platform::Utf8ToUtf16(directory)->c_str()));
        module_ = LoadLibraryW(zel::platform::Utf8ToUtf16(directory + "/fmifs.dll")->c_str());
        EXPECT_NE(module_, nullptr) << "no fake format library in " << directory;
        // A constructor cannot use the ASSERT macros, which return from the function; the failure
        // is already recorded, and leaving state_ null makes State() hand out the fallback.
        if (!module_) return;
        const auto stateFunction =
            reinterpret_cast<fake_fmifs::StateFunction>(GetProcAddress(module_, "FakeFmifsState"));
        EXPECT_NE(stateFunction, nullptr);
        if (stateFunction) state_ = stateFunction();
        if (state_) state_->Reset();
    }
    // A copy would free the same module a second time.
    FakeFormatLibrary(const FakeFormatLibrary&) = delete;
    FakeFormatLibrary& operator=(const FakeFormatLibrary&) = delete;
    // The state lives inside the loaded library, so a reference taken from State() must not be
    // used after this.
    ~FakeFormatLibrary() {
        if (module_) FreeLibrary(module_);
        ZelSetSystemLibraryDirectory(nullptr);
    }

    // The fallback lets a test go on without a null check when the library did not load: a script
    // written there reaches no library, and the test fails on its expectations instead of
    // crashing.
    fake_fmifs::State& State() { return state_ ? *state_ : fallback_; }

private:
    HMODULE module_ = nullptr;
    fake_fmifs::State* state_ = nullptr;
    fake_fmifs::State fallback_;
};

// MountedDisk sets container_, which StoredMeta and the path checks read, so it has to be called
// before them. The tests that format successfully or not end with Unmount, which needs the disk
// back in the Mounted state.
class FormatTest : public DiskOperationsTest {
protected:
    // A container of that file name, created and mounted at formatLetter.
    zel::Ref<CryptoDiskFileImpl> MountedDisk(const std::string& fileName, std::uint64_t size = 1 << 20) {
        container_ = directory_ / fileName;
        // One object creates the container and another, opened from the file, is mounted, so the
        // mounted one has to take what it knows from the container and not from the creation call.
        zel::Ref<CryptoDiskFileImpl> creator = NewDisk();
        EXPECT_EQ(RunToOutcome([&] {
                      return creator->InitNew(DrivePath(container_), size, zel::ConstString16(u"secret"sv),
                                              SettingsWithId(7));
                  }).kind,
                  Kind::Finished);
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container_);
        EXPECT_EQ(MountToOutcome(*disk, formatLetter, u"secret"sv).kind, Kind::Finished);
        return disk;
    }

    // Gives the mounted volume a root directory, as a volume that holds a
    // file system has; only the owner may use it at first.
    std::filesystem::path GiveVolumeRoot() {
        const auto root = directory_ / "volume-root";
        std::filesystem::create_directory(root);
        // Starting at 0700 means that the 0777 expected after a format can only come from the
        // format operation.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all);
        EXPECT_TRUE(ZelSetDriveRoot(formatLetter, root.c_str()));
        return root;
    }

    // The block device of the volume mounted at formatLetter, if the warden
    // gave it one.
    static std::optional<std::string> VolumeDevice() {
        // A length of 0 means there is no answer, and one of 4096 or more does not fit the buffer;
        // both count as no device. The resize cuts the unused zero characters, which would
        // otherwise be part of the path that is looked up.
        std::string device(4096, '\0');
        const DWORD length = ZelQueryDriveDevice(formatLetter, device.data(), static_cast<DWORD>(device.size()));
        if (length == 0 || length >= device.size()) return std::nullopt;
        device.resize(length);
        if (!std::filesystem::exists(device)) return std::nullopt;
        return device;
    }

    // The meta information as the container now holds it.
    CryptoDiskMeta StoredMeta() {
        // A second object reads the container, so the result is what was written to the file and
        // not what the mounted object holds in memory. This reader is given no password, hence the
        // false; the label can be read all the same.
        zel::Ref<CryptoDiskFileImpl> reader = OpenDisk(container_);
        EXPECT_EQ(Access::EnsureDiskObjectsInitialized(*reader, false), zel::sOk);
        return Access::Meta(*reader);
    }

    // The events keep their order of arrival. Nothing is filtered by operation or path, so a count
    // covers all progress recorded since the test began.
    std::vector<RecordedEvent> ProgressEvents() const {
        std::vector<RecordedEvent> progress;
        for (RecordedEvent& event : events_.Events())
            if (event.kind == Kind::Progress) progress.push_back(std::move(event));
        return progress;
    }

    // Waits for the outcome and not just for the call to return, so the unmount is over before the
    // caller drops the disk or looks at the volume.
    void Unmount(CryptoDiskFileImpl& disk) {
        const RecordedEvent outcome = RunToOutcome([&] { return disk.Unmount(false); });
        EXPECT_EQ(outcome.kind, Kind::Finished) << "result 0x" << std::hex << outcome.result;
    }

    std::filesystem::path container_;
};

TEST_F(FormatTest, FormatsWithTheFileNameAsLabelAndOpensTheVolumeToEveryone) {
    zel::Ref<CryptoDiskFileImpl> disk = MountedDisk("Travel photos.dat");
    const auto root = GiveVolumeRoot();
    FakeFormatLibrary library("fake_both");
    // The script has to be in place before StartFormatting, because the format runs on another
    // thread and may begin to play it at once.
    library.State().script = {{Progress(10), Progress(20), Done(true)}};

    const RecordedEvent outcome = RunToOutcome([&] { return disk->StartFormatting(); });
    EXPECT_EQ(outcome.kind, Kind::Finished);
    EXPECT_EQ(outcome.operation, operation_type::Format);
    EXPECT_EQ(outcome.path, DrivePath(container_));
    // Nothing is waited for here: the final state must be set and the current task dropped by the
    // time the outcome is reported.
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    EXPECT_FALSE(Access::HasCurrentTask(*disk));

    ASSERT_EQ(library.State().calls.size(), 1u);
    const fake_fmifs::Call& call = library.State().calls[0];
    EXPECT_EQ(call.drive, u"F:\\");
    EXPECT_EQ(call.fileSystem, u"NTFS");
    // The label is the container's file name without its extension: "Travel photos.dat" gives
    // "Travel photos".
    EXPECT_EQ(call.label, u"Travel photos");
    EXPECT_EQ(call.clusterSize, 4096u);
    EXPECT_FALSE(call.quickFormat);

    const auto progress = ProgressEvents();
    ASSERT_EQ(progress.size(), 2u);
    for (std::size_t index = 0; index < progress.size(); ++index) {
        EXPECT_EQ(progress[index].operation, operation_type::Format);
        EXPECT_EQ(progress[index].path, DrivePath(container_));
        // For a progress event the result field carries the percentage: index 0 gives 10 and index
        // 1 gives 20. The closing Done event adds no progress, which is why two are expected from
        // a script of three events.
        EXPECT_EQ(progress[index].result, static_cast<zel::result_t>(10 * (index + 1)));
    }
    EXPECT_EQ(StoredMeta().diskLabel, std::optional<zel::string16_t>(u"Travel photos"));
    // The mask limits the comparison to the read, write and execute bits, so the directory must
    // have gone from 0700 to 0777.
    EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all, std::filesystem::perms::all);
    EXPECT_EQ(CapturedCount("Drive format succeeded: F:\\. File: "), 1u);
    Unmount(*disk);
}

// One way for a format to end badly. The stem serves twice: with ".cd" added it names the
// container, and alone it is the label expected in the meta information.
struct UnsuccessfulFormat {
    const char* name;
    const char* library;
    const char* fileStem;
    std::vector<fake_fmifs::Event> events;
    // False leaves the volume without a root directory, so the step that opens it to everyone
    // fails even though the library reported success.
    bool volumeRoot;
    zel::result_t expected;
};

// The test framework finds this function by its argument type and uses it to name the parameter in
// its messages; without it the raw bytes of the struct would be printed.
void PrintTo(const UnsuccessfulFormat& format, std::ostream* stream) { *stream << format.name; }

class UnsuccessfulFormatTest : public FormatTest, public ::testing::WithParamInterface<UnsuccessfulFormat> {};

// Whatever becomes of the format, the disk stays mounted and its meta
// information already holds the label.
TEST_P(UnsuccessfulFormatTest, IsReportedAsFailedAndKeepsTheLabel) {
    const UnsuccessfulFormat& test = GetParam();
    zel::Ref<CryptoDiskFileImpl> disk = MountedDisk(std::string(test.fileStem) + ".cd");
    if (test.volumeRoot) GiveVolumeRoot();
    FakeFormatLibrary library(test.library);
    library.State().script = {test.events};

    const RecordedEvent outcome = RunToOutcome([&] { return disk->StartFormatting(); });
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.operation, operation_type::Format);
    EXPECT_EQ(outcome.result, test.expected);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    EXPECT_FALSE(Access::HasCurrentTask(*disk));
    // Read from the file after the failure, which shows that the label is stored without regard to
    // how the format ends.
    EXPECT_EQ(StoredMeta().diskLabel, zel::platform::Utf8ToUtf16(test.fileStem));
    Unmount(*disk);
}

// A library that reports failure and one that never reports completion both end in eUnspecified.
// In the third case the format itself succeeds and only the step after it fails. In the last the
// missing functions surface as a converted Win32 error. The lambda's names become part of the test
// names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UnsuccessfulFormatTest,
    ::testing::Values(
        UnsuccessfulFormat{"RunsAndFails", "fake_both", "Failing", {Progress(10), Done(false)}, true,
                           zel::eUnspecified},
        UnsuccessfulFormat{"ReportsNoCompletion", "fake_both", "Silent", {Progress(10)}, true, zel::eUnspecified},
        UnsuccessfulFormat{"CannotOpenTheVolumeToEveryone", "fake_both", "Closed", {Done(true)}, false,
                           zel::eNotReady},
        UnsuccessfulFormat{"LibraryWithoutFormatFunctions", "fake_none", "Unformatted", {}, true,
                           zel::ResultFromWin32Error(ERROR_PROC_NOT_FOUND)}),
    [](const ::testing::TestParamInfo<UnsuccessfulFormat>& info) { return std::string(info.param.name); });

// The gate holds the worker inside its first progress report while a second thread cancels. That
// makes the overlap certain and lets the test check both that the cancel waits and at which event
// the library is told to stop.
TEST_F(FormatTest, CancelDuringAFormatStopsItAndReturnsOnlyOnceItHasEnded) {
    GatingTracer& tracer = GateTracer();
    zel::Ref<CryptoDiskFileImpl> disk = MountedDisk("vault.cd");
    GiveVolumeRoot();
    FakeFormatLibrary library("fake_both");
    library.State().script = {{Progress(10), Progress(20), Progress(30), Done(true)}};
    // The worker stops while it publishes the first progress.
    tracer.Arm("'; 10%");
    // A failed ASSERT returns at once, for instance when the gate is never reached. Being declared
    // after the disk and the library, this object is destroyed before them, so the worker is let
    // go while both still exist.
    struct OpenOnExit {
        GatingTracer& tracer;
        ~OpenOnExit() { tracer.Open(); }
    } openOnExit{tracer};

    // Creating and mounting the disk have already left outcomes, so the test waits for one more
    // than this number.
    const std::size_t outcomesBefore = OutcomeCount();
    ASSERT_EQ(disk->StartFormatting(), zel::sOk);
    ASSERT_TRUE(tracer.WaitUntilReached());
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Formating);
    EXPECT_EQ(disk->StartFormatting(), zel::sOk);  // already formatting: nothing starts

    // The disk drops its current task when the format ends; this reference keeps the task alive so
    // that it can still be polled.
    const zel::Ref<ICompletionAndShutdown> task = Access::CurrentTask(*disk);
    ASSERT_TRUE(task);
    std::atomic<bool> cancelReturned{false};
    // Needs a thread of its own: the cancel blocks until the format has ended, and the format
    // cannot end before this test opens the gate.
    auto cancelled = std::async(std::launch::async, [&] {
        const zel::result_t result = disk->CancelFormatting();
        // What a caller sees the moment the cancel returns.
        const bool ended = !Access::HasCurrentTask(*disk) && disk->GetState() == crypto_disk_state::Mounted;
        cancelReturned = true;
        return std::pair{result, ended};
    });
    // Up to 6000 polls of 10 ms, about a minute at most; the loop ends as soon as the abort is
    // flagged.
    for (int poll = 0; poll < 6000 && task->IsAborted() != zel::sOk; ++poll)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(task->IsAborted(), zel::sOk);
    // The abort flag is set while the cancel is still running, so a cancel that did not wait gets
    // 50 ms to return and be caught by the next check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(cancelReturned) << "the cancel returned while the format still ran";
    tracer.Open();

    const auto [result, ended] = cancelled.get();
    EXPECT_EQ(result, zel::sOk);
    EXPECT_TRUE(ended);
    // The outcome is waited for separately, since the return of the cancel is not taken to mean
    // that the event has been recorded.
    ASSERT_TRUE(events_.WaitForOutcomes(outcomesBefore + 1));
    const auto outcomes = events_.OutcomesFor(DrivePath(container_));
    ASSERT_FALSE(outcomes.empty());
    // The same path also has the outcomes of creation and mount, so only the last one belongs to
    // the format.
    EXPECT_EQ(outcomes.back().kind, Kind::Cancelled);
    EXPECT_EQ(outcomes.back().operation, operation_type::Format);

    // The progress after the cancel stopped the format: no later progress,
    // no completion from the library.
    ASSERT_EQ(library.State().calls.size(), 1u);
    // The library notes the callback's answer to each event: 1 at 10%, which lets it go on, and 0
    // at 20%, which stops it. The events for 30% and completion are never delivered. Only the 10%
    // was published as progress; the 20% shows up just in the abort trace.
    EXPECT_EQ(library.State().calls[0].answers, (std::vector<BYTE>{1, 0}));
    EXPECT_EQ(ProgressEvents().size(), 1u);
    EXPECT_EQ(CapturedCount(": received abort. Drive formating interrupted. Done for 20%"), 1u);
    EXPECT_EQ(CapturedCount("Drive format cancelled: F:\\. File: "), 1u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    EXPECT_EQ(disk->CancelFormatting(), zel::sOk);  // nothing runs any more
    Unmount(*disk);
}

// The states are forced from outside, with no operation behind them, so the calls are judged by
// the state check alone.
TEST_F(FormatTest, StatesOutsideTheFormatRefuseOrHaveNothingToDo) {
    constexpr char nothingToDo[] = "Completed with status: zel::sOk.";
    struct Case {
        bool cancel;
        crypto_disk_state state;
        zel::result_t expected;
        const char* traced;
    };
    // A request whose aim is already met or under way returns sOk and does nothing: starting in
    // Formating, cancelling in Mounted or FormatCancelling. The other rows are refused with
    // eNotMounted and trace both the state that was needed and the one that was found.
    const Case cases[] = {
        {false, crypto_disk_state::Created, eNotMounted,
         "Expecting only Mounted state, whereas the actual state is 'crypto_disk_state::Created'."},
        {false, crypto_disk_state::Unmounting, eNotMounted,
         "Expecting only Mounted state, whereas the actual state is 'crypto_disk_state::Unmounting'."},
        {false, crypto_disk_state::Formating, zel::sOk, nothingToDo},
        {true, crypto_disk_state::Mounted, zel::sOk, nothingToDo},
        {true, crypto_disk_state::FormatCancelling, zel::sOk, nothingToDo},
        {true, crypto_disk_state::Created, eNotMounted,
         "Expecting only Formating state, whereas the actual state is 'crypto_disk_state::Created'."},
        {true, crypto_disk_state::Mounting, eNotMounted,
         "Expecting only Formating state, whereas the actual state is 'crypto_disk_state::Mounting'."},
    };
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"secret"sv, SettingsWithId(8));
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.cancel ? "CancelFormatting in " : "StartFormatting in ") +
                     std::to_string(static_cast<int>(test.state)));
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
        Access::SetState(*disk, test.state);
        // Opening the disk and the previous row also write to the trace; clearing it makes the
        // count of 1 below belong to this call.
        GetHost().Trace().ClearCaptured();
        const std::size_t outcomesBefore = OutcomeCount();
        EXPECT_EQ(test.cancel ? disk->CancelFormatting() : disk->StartFormatting(), test.expected);
        EXPECT_EQ(disk->GetState(), test.state);
        EXPECT_FALSE(Access::HasCurrentTask(*disk));
        EXPECT_EQ(CapturedCount(test.traced), 1u);
        // Gives a worker started by mistake 20 ms to report before the outcomes are compared.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(OutcomeCount(), outcomesBefore);
        // Puts back the state of an opened, idle disk before the object is released, as no
        // operation exists that would ever end the forced one.
        Access::SetState(*disk, crypto_disk_state::Created);
    }
}

// A file that cannot be opened gives an empty string, which the caller's comparison then reports
// as a mismatch.
std::string ReadLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Where the warden can expose a volume as a block device, the real format
// library formats it with NTFS; the volume then belongs to the user who
// mounted it and holds files that outlive a remount.
TEST_F(FormatTest, FormatsAMountedDiskWithNtfsEndToEnd) {
    if (::access("/usr/sbin/mkntfs", X_OK) != 0 && ::access("/sbin/mkntfs", X_OK) != 0)
        GTEST_SKIP() << "mkntfs is not installed";
    // 16 << 20 is 16 MiB, in place of the helper's default of 1 MiB.
    zel::Ref<CryptoDiskFileImpl> disk = MountedDisk("Travel photos.cd", 16 << 20);
    if (!VolumeDevice()) GTEST_SKIP() << "the warden exposes volumes without a block device on this machine";

    const RecordedEvent outcome = RunToOutcome([&] { return disk->StartFormatting(); });
    ASSERT_EQ(outcome.kind, Kind::Finished) << "result 0x" << std::hex << outcome.result;
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    const auto progress = ProgressEvents();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().result, 100);
    // Each percentage must be higher than the one before, so a repeated value is not published
    // twice.
    for (std::size_t index = 1; index < progress.size(); ++index)
        EXPECT_GT(progress[index].result, progress[index - 1].result);
    EXPECT_EQ(StoredMeta().diskLabel, std::optional<zel::string16_t>(u"Travel photos"));

    zel::string16_t fileSystem;
    EXPECT_EQ(zel::GetService<common::IFileSystem>(Locator())->GetFileSystemType(u"F:\\", fileSystem), zel::sOk);
    EXPECT_EQ(fileSystem, u"ntfs");
    const auto file = zel::platform::WindowsPathToPosix(u"F:\\hello.txt");
    ASSERT_TRUE(file) << "the formatted volume has no root directory";
    // The file does not exist yet; its translated path is only used here to find the directory at
    // which the volume is attached.
    const auto root = std::filesystem::path(*file).parent_path();
    struct stat rootStatus {};
    ASSERT_EQ(::stat(root.c_str(), &rootStatus), 0);
    EXPECT_EQ(rootStatus.st_uid, ::geteuid()) << "the volume belongs to the user who mounted it";
    // 077 covers the bits of group and others, so any access for them fails the check.
    EXPECT_EQ(rootStatus.st_mode & 077, 0u) << "and to nobody else";
    std::ofstream(*file) << "kept under the key";

    Unmount(*disk);
    // With both the device and the path gone, the text read after the remount can only have come
    // out of the container.
    EXPECT_FALSE(VolumeDevice());
    EXPECT_FALSE(zel::platform::WindowsPathToPosix(u"F:\\hello.txt"));
    EXPECT_EQ(MountToOutcome(*disk, formatLetter, u"secret"sv).kind, Kind::Finished);
    const auto remounted = zel::platform::WindowsPathToPosix(u"F:\\hello.txt");
    ASSERT_TRUE(remounted);
    EXPECT_EQ(ReadLine(*remounted), "kept under the key");
    Unmount(*disk);
}

// Where the warden's volumes have no block device, the real format library
// cannot format them and the operation ends as a failed format.
TEST_F(FormatTest, ARealFormatOfAVolumeWithoutDeviceFails) {
    zel::Ref<CryptoDiskFileImpl> disk = MountedDisk("vault.cd");
    if (VolumeDevice()) GTEST_SKIP() << "the volume has a block device; the end-to-end format covers it";

    const RecordedEvent outcome = RunToOutcome([&] { return disk->StartFormatting(); });
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.operation, operation_type::Format);
    EXPECT_EQ(outcome.result, zel::eUnspecified);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    EXPECT_EQ(CapturedCount("Drive format failed: F:\\. File: "), 1u);
    EXPECT_EQ(StoredMeta().diskLabel, std::optional<zel::string16_t>(u"vault"));
    // The volume is still there to be unmounted.
    Unmount(*disk);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
