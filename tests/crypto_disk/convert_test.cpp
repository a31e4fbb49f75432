// Conversion of older-format disks into crypto disks, through a real host, the
// real warden and the real legacy module. This program lies in the library
// directory, so that the reader finds the legacy module beside the file that
// holds its code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "convert_test_fakes.h"
#include "disk_test_support.h"
#include "encryption/crypto_disk/result_codes.h"
#include "encryption/driver/volume.h"
#include "frame/win32_result.h"
#include "impl/legacy_conversion_paths.h"
#include "impl/readdisk_manager_impl.h"
#include "legacy_test_disk.h"
#include "zel/event_subscription.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Kind = RecordedEvent::Kind;
using Access = CryptoDiskFileImplTestAccess;

constexpr std::u16string_view newPassword = u"new password";
// OpenLegacy uses this for the disks that WriteTestDisk produces, so the two must agree.
constexpr std::u16string_view legacyPassword = u"correct horse";

// Sorted because directory iteration has no fixed order; the "state" entry is left out so that
// tests can compare the whole listing with the disk files they expect.
std::vector<std::string> DirectoryNames(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename() != "state") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened gives an empty vector, not an error, so a comparison with a
// nonempty snapshot then fails.
std::vector<unsigned char> FileBytes(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Adds a legacy disk manager to the disk fixture. Convert and Delete report their outcome through
// events, so the helpers here start an operation, wait for its event and hand it back as a return
// value.
class ConvertTest : public DiskTest {
protected:
    void SetUp() override {
        DiskTest::SetUp();
        legacyManager_ = zel::MakeObject<MorvaneDiskManagerImpl>(Locator());
    }

    std::filesystem::path WriteLegacyDisk(const legacy_test::TestDiskOptions& options = {},
                                          const std::string& name = "old.lgd") {
        const auto path = directory_ / name;
        legacy_test::WriteTestDisk(path, options);
        return path;
    }

    // Hands the result back unchecked, because some tests expect the open to fail.
    zel::result_t OpenLegacy(const std::filesystem::path& file, zel::Ref<IMorvaneDisk>& disk) {
        return legacyManager_->OpenDisk(DrivePath(file), legacyPassword, disk.Receive());
    }

    // A disk object standing for the older disk at `file`.
    zel::Ref<CryptoDiskFileImpl> LegacyDiskObject(const std::filesystem::path& file) {
        zel::Ref<IMorvaneDisk> legacyDisk;
        EXPECT_EQ(OpenLegacy(file, legacyDisk), zel::sOk);
        zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
        EXPECT_EQ(disk->InitByLegacyCryptoDisk(DrivePath(file), legacyDisk.Get()), zel::sOk);
        return disk;
    }

    // Converts and waits for the outcome, which it returns.
    RecordedEvent ConvertAndWait(CryptoDiskFileImpl& disk, const std::filesystem::path& file) {
        // The count is taken before the start: an outcome that came in quickly would otherwise be
        // counted as an old one, and the wait would look for one too many. Progress events are
        // left out, so with two earlier outcomes the wait is for the third, however many parts are
        // copied.
        const auto events = events_.Events();
        const auto before = std::count_if(events.begin(), events.end(),
                                          [](const RecordedEvent& event) { return event.kind != Kind::Progress; });
        EXPECT_EQ(disk.Convert(newPassword), zel::sOk);
        EXPECT_TRUE(events_.WaitForOutcomes(static_cast<std::size_t>(before) + 1));
        const auto outcomes = events_.OutcomesFor(DrivePath(file));
        // An empty event makes the caller's checks fail in the ordinary way, where back() on an
        // empty list would be undefined.
        return outcomes.empty() ? RecordedEvent{} : outcomes.back();
    }

    // Deletes and waits for the outcome, which it returns.
    RecordedEvent DeleteAndWait(CryptoDiskFileImpl& disk, const std::filesystem::path& file) {
        // Taken before Delete starts, for the same reason as in ConvertAndWait.
        const std::size_t before = events_.OutcomeCount();
        EXPECT_EQ(disk.Delete(legacyPassword), zel::sOk);
        EXPECT_TRUE(events_.WaitForOutcomes(before + 1));
        const auto outcomes = events_.OutcomesFor(DrivePath(file));
        return outcomes.empty() ? RecordedEvent{} : outcomes.back();
    }

    // Progress events carry their percentage in the result field. The values are returned in the
    // order in which they were recorded, which lets a test check how the copy was divided.
    std::vector<std::uint32_t> ProgressOf(const std::filesystem::path& file) const {
        std::vector<std::uint32_t> progress;
        for (const auto& event : events_.Events()) {
            if (event.kind == Kind::Progress && event.path == DrivePath(file)) {
                EXPECT_EQ(event.operation, operation_type::ConvertLegacyCryptoDisk);
                progress.push_back(static_cast<std::uint32_t>(event.result));
            }
        }
        return progress;
    }

    // The plain contents of the converted disk's volume, read through a mount
    // with the disk's own key.
    std::vector<unsigned char> VolumeContents(CryptoDiskFileImpl& disk, char16_t letter) {
        const auto container = Access::CryptoDisk(disk);
        // An object without a container gives empty contents, which the caller's size check then
        // catches.
        if (!container) return {};
        const zel::ByteVector key = Access::ExportContentKey(disk);
        const char16_t root[] = {letter, u':', u'\\', 0};
        EXPECT_EQ(container->Mount(root, zel::ConstByteRange(key)), zel::sOk);
        zel::Ref<driver::IVolumeDirectory> volumes;
        // The driver's manager object is asked for its volume directory interface, through which
        // the mounted volume is opened by its letter.
        EXPECT_EQ(zel::GetService<driver::ICryptoDiskManager>(Locator()).QueryInto(volumes), zel::sOk);
        zel::Ref<driver::IVolume> volume;
        std::vector<unsigned char> contents;
        // If the open fails, contents stays empty and the unmount below still runs, so the letter
        // is not left mounted for the next case.
        if (volumes && zel::Succeeded(volumes->OpenVolume(letter, volume.Receive()))) {
            std::uint64_t size = 0;
            EXPECT_EQ(volume->GetSize(&size), zel::sOk);
            contents.resize(size);
            EXPECT_EQ(volume->Read(0, contents.data(), contents.size()), zel::sOk);
        }
        // The volume reference is dropped first, so that this helper does not hold the volume
        // while its container is unmounted.
        volume.Reset();
        EXPECT_EQ(container->Unmount(true), zel::sOk);
        return contents;
    }

    zel::Ref<MorvaneDiskManagerImpl> legacyManager_;
};

// Checks the whole path of a successful conversion: the file is replaced under its own name, the
// settings carry over, the data is the same through a mount, and the new password opens the
// result.
TEST_F(ConvertTest, ConvertsInPlaceKeepingContentsIdentifierAndLetter) {
    struct Case {
        std::uint32_t blockSize;
        std::uint64_t blockCount;
        bool readOnly;
        // The plain size rounded up to 512-byte sectors, plus 8192 bytes: one block of 1000 bytes
        // takes 1024 + 8192.
        std::uint64_t containerSize;
        std::vector<std::uint32_t> progress;
    };
    // Parts hold 2048 blocks of 512 bytes and percentages are rounded down. 4096 blocks give 50
    // and 100; 4097 blocks need a third part, with 2048/4097 giving 49 and 4096/4097 giving 99
    // before the final 100.
    const Case cases[] = {
        {512, 4096, false, 4096 * 512 + 8192, {50, 100}},
        {512, 4097, true, 4097 * 512 + 8192, {49, 99, 100}},
        {1000, 1, false, 1024 + 8192, {100}},
    };
    // Advances once per case, so each mount has a letter of its own. It also tells the files
    // apart: to_string writes the character's number, so the names are old80.lgd, old81.lgd and
    // old82.lgd.
    char16_t letter = u'P';
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.blockCount * testCase.blockSize);
        const std::string name = "old" + std::to_string(letter) + ".lgd";
        const auto file = directory_ / name;
        legacy_test::TestDiskOptions options;
        options.blockSize = testCase.blockSize;
        options.blockCount = testCase.blockCount;
        // Differs from the letters used for mounting here, so the later check shows that the value
        // came from the older disk.
        options.lastDriveLetter = 'K';
        legacy_test::WriteTestDisk(file, options);
        // Replacing a file by rename needs write permission on the directory, not on the file, so
        // a read-only older disk must convert as well.
        if (testCase.readOnly) std::filesystem::permissions(file, std::filesystem::perms::owner_read);

        const auto disk = LegacyDiskObject(file);
        const RecordedEvent outcome = ConvertAndWait(*disk, file);
        EXPECT_EQ(outcome.kind, Kind::Finished) << std::hex << outcome.result;
        EXPECT_EQ(outcome.operation, operation_type::ConvertLegacyCryptoDisk);
        EXPECT_EQ(disk->GetState(), crypto_disk_state::Created);

        // A single name proves that neither the temporary container nor a set-aside older file is
        // left behind.
        EXPECT_EQ(DirectoryNames(directory_), std::vector<std::string>{name});
        EXPECT_EQ(std::filesystem::file_size(file), testCase.containerSize);
        EXPECT_EQ(ProgressOf(file), testCase.progress);

        CryptoDiskSettings settings;
        ASSERT_EQ(disk->GetSettings(&settings), zel::sOk);
        EXPECT_TRUE(std::equal(settings.id.begin(), settings.id.end(), options.diskId.begin()));
        EXPECT_EQ(settings.lastMountDiskLetter, std::optional<char16_t>(u'K'));
        EXPECT_FALSE(settings.autoActivation);

        const std::vector<unsigned char> contents = VolumeContents(*disk, letter++);
        const std::uint64_t plainSize = testCase.blockCount * testCase.blockSize;
        // The volume is the container without its 8192 extra bytes. For the 1000-byte disk that is
        // 1024 bytes, so the next check compares only the first 1000 and leaves the 24 bytes of
        // padding out.
        ASSERT_EQ(contents.size(), testCase.containerSize - 8192);
        EXPECT_EQ(std::vector<unsigned char>(contents.begin(), contents.begin() + plainSize),
                  legacy_test::OffsetPattern(0, plainSize));

        // The converted disk opens afresh with the new password.
        const auto reopened = OpenDisk(file);
        Access::StorePassword(*reopened, newPassword);
        // The new object has only the file and the password to go by. Getting the same content key
        // as the converting object shows that the new password really unlocks what was written.
        EXPECT_EQ(Access::EnsureDiskObjectsInitialized(*reopened, true), zel::sOk);
        EXPECT_EQ(Access::ExportContentKey(*reopened), Access::ExportContentKey(*disk));
        CryptoDiskSettings stored;
        ASSERT_EQ(reopened->GetSettings(&stored), zel::sOk);
        EXPECT_EQ(stored.id, settings.id);
        EXPECT_EQ(stored.lastMountDiskLetter, settings.lastMountDiskLetter);
        // The next case expects its own file to be the only one in the directory.
        std::filesystem::remove(file);
    }
}

// Cancels the running conversion when its first part has been copied.
class CancelOnFirstProgress final : public CountedFake<ICryptoDiskManagerEvents> {
public:
    // Set by the test before it subscribes, because the progress handler dereferences it.
    zel::Ref<CryptoDiskFileImpl> disk;
    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult*) override { return zel::sOk; }
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult*) override { return zel::sOk; }
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation*) override {
        return zel::sOk;
    }
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress*) override {
        // Runs inside the progress notification, after one part and before the conversion has
        // finished. The task is checked because the object may have none at that moment.
        if (const auto task = Access::CurrentTask(*disk)) task->Cancel();
        return zel::sOk;
    }
};

TEST_F(ConvertTest, AbortDuringTheCopyKeepsTheOlderFileAndRemovesTheTemporaryContainer) {
    legacy_test::TestDiskOptions options;
    options.blockCount = 8 * 2048;  // eight parts
    const auto file = WriteLegacyDisk(options);
    // Taken before the disk is opened, so the later comparison covers the open, the copy and the
    // abort.
    const auto before = FileBytes(file);
    const auto disk = LegacyDiskObject(file);
    CancelOnFirstProgress canceller;
    canceller.disk = disk;
    const auto subscription = zel::GetService<zel::IEventSubscription>(Locator());
    ASSERT_EQ(subscription->Subscribe(&canceller, ICryptoDiskManagerEvents::iid), zel::sOk);

    const RecordedEvent outcome = ConvertAndWait(*disk, file);
    // The canceller lives on the stack, so its subscription must end before the test returns.
    subscription->Unsubscribe(&canceller);

    EXPECT_EQ(outcome.kind, Kind::Cancelled);
    // One part of eight is 12.5 percent, rounded down to 12. A single value shows that the copy
    // stopped before a second part was reported.
    EXPECT_EQ(ProgressOf(file), std::vector<std::uint32_t>{12});
    EXPECT_EQ(disk->GetState(), crypto_disk_state::NotCreated);
    EXPECT_FALSE(Access::CryptoDisk(*disk));
    EXPECT_EQ(DirectoryNames(directory_), std::vector<std::string>{"old.lgd"});
    EXPECT_EQ(FileBytes(file), before);
    EXPECT_EQ(CapturedCount("/Received abort."), 1u);
    // The older disk was closed by the attempt; a new attempt needs a new object.
    EXPECT_EQ(disk->Convert(newPassword), zel::eInvalidState);
    // The refused second attempt must not have created a container of its own.
    EXPECT_EQ(DirectoryNames(directory_), std::vector<std::string>{"old.lgd"});
}

// The new container replaces the older file in one rename: up to that moment
// the disk path holds the older disk, untouched.
TEST_F(ConvertTest, TheOlderDiskStaysAtItsPathUntilTheContainerReplacesIt) {
    const auto file = WriteLegacyDisk();
    const auto legacyBytes = FileBytes(file);
    std::vector<std::string> namesAtTheMove;
    // Starts false and the name list starts empty, so the test also fails if the hook is never
    // called.
    bool olderDiskAtTheMove = false;
    ContainerMoves moves;
    moves.beforeMove = [&] {
        namesAtTheMove = DirectoryNames(directory_);
        olderDiskAtTheMove = FileBytes(file) == legacyBytes;
    };
    // Fetched before the override; afterwards the locator would return the fake, which needs the
    // real service to pass calls on to.
    const auto realDriver = zel::GetService<driver::ICryptoDiskManager>(Locator());
    DriverWithFakeMoves driver(realDriver, moves);
    GetHost().OverrideService(driver::ICryptoDiskManager::iid, zel::Ref<zel::IObject>(&driver));
    auto disk = LegacyDiskObject(file);
    const RecordedEvent outcome = ConvertAndWait(*disk, file);
    disk.Reset();
    GetHost().RestoreService(driver::ICryptoDiskManager::iid);
    // The driver is a stack object lent to the host and to the disk. Both let go of it above, and
    // this waits for references that may still be held elsewhere, before the object is destroyed.
    ASSERT_TRUE(driver.WaitUntilReleased());

    EXPECT_EQ(outcome.kind, Kind::Finished);
    EXPECT_TRUE(olderDiskAtTheMove);
    // The list is sorted and '.' comes before '_', so the older disk is first and the temporary
    // container second.
    ASSERT_EQ(namesAtTheMove.size(), 2u);
    EXPECT_EQ(namesAtTheMove[0], "old.lgd");
    // rfind with position 0 tests for a prefix; the rest of the name is a random tag.
    EXPECT_EQ(namesAtTheMove[1].rfind("old_{", 0), 0u) << namesAtTheMove[1];
    EXPECT_EQ(DirectoryNames(directory_), std::vector<std::string>{"old.lgd"});
    // The older file is a 512-byte header followed by the data. The container keeps the data size
    // and has 8192 bytes in place of that header.
    EXPECT_EQ(std::filesystem::file_size(file), legacyBytes.size() - 512 + 8192);
}

// The temporary container of a killed conversion goes with the next
// conversion of the disk; the held one of a running conversion and every
// other file stay.
TEST_F(ConvertTest, TheNextConversionRemovesTheContainerOfAKilledOne) {
    const auto file = WriteLegacyDisk();
    // Has the exact form of a temporary container's name for old.lgd and no lock on it, so it must
    // go.
    const std::string dead = "old_{0B3E6F1A-77C2-4D10-9E55-1C2D3E4F5A6B}";
    const std::string held = "old_{5A6B7C8D-0102-4304-8506-0708090A0B0C}";
    // Each name misses the removal rule in one way: held is locked, and the others have the
    // set-aside prefix, lower-case digits, braces without a tag, or another disk's stem.
    const std::vector<std::string> kept = {held, "old_legacy_{0B3E6F1A-77C2-4D10-9E55-1C2D3E4F5A6B}",
                                           "old_{0b3e6f1a-77c2-4d10-9e55-1c2d3e4f5a6b}", "old_{not a tag}",
                                           "other_{0B3E6F1A-77C2-4D10-9E55-1C2D3E4F5A6B}"};
    for (const auto& name : kept) std::ofstream(directory_ / name) << "kept";
    std::ofstream(directory_ / dead) << "left by a killed conversion";
    // A container can also be cut short while it is being created, under this hidden name; it has
    // to be removed as well.
    const std::string deadCreation = ".old_{77C20B3E-6F1A-4D10-9E55-1C2D3E4F5A6B}.creating";
    std::ofstream(directory_ / deadCreation) << "a creation cut short";
    // Held as a running conversion's direct writer holds its container.
    const int holder = ::open((directory_ / held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // All fields start at zero: a length of 0 locks to the end of the file, and open file
    // description locks require the process id field to be 0.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // This kind of lock belongs to the open file description, so it conflicts with another open of
    // the file even within the same process. An ordinary record lock would not.
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &whole), 0);

    const auto disk = LegacyDiskObject(file);
    EXPECT_EQ(ConvertAndWait(*disk, file).kind, Kind::Finished);
    ::close(holder);

    // The converted disk joins the kept files, and the list is sorted again to match
    // DirectoryNames.
    std::vector<std::string> expected = kept;
    expected.push_back("old.lgd");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DirectoryNames(directory_), expected);
    // One message for the abandoned container and one for the unfinished creation.
    EXPECT_EQ(CapturedCount("of a killed conversion."), 2u);
}

// Makes one step of the conversion fail per case, in the order in which the steps run, and checks
// that the disk path still holds a complete disk, or the older file as the test left it.
TEST_F(ConvertTest, AFailureInEachStepLeavesADiskAtTheDiskPath) {
    const auto file = directory_ / "old.lgd";
    enum class Fault { ReadAfterTruncation, MoveOver, MoveAside, ContainerMove, Attributes, Delete };
    struct Case {
        Fault fault;
        zel::result_t result;
        // Afterwards the disk path holds either the older file, or the
        // converted container with the older file beside it under its
        // set-aside name.
        bool convertedAtDiskPath;
    };
    // From MoveAside on, a driver-side service whose containers cannot
    // replace a file: the older file goes aside first.
    const Case cases[] = {
        {Fault::ReadAfterTruncation, zel::ResultFromWin32Error(38), false},
        {Fault::MoveOver, zel::eSharingViolation, false},
        {Fault::MoveAside, zel::eAccessDenied, false},
        {Fault::ContainerMove, zel::eSharingViolation, false},
        {Fault::Attributes, zel::eAccessDenied, true},
        {Fault::Delete, zel::eAccessDenied, true},
    };
    // Both real services are fetched before the first override, since the fakes pass their calls
    // on to them.
    const auto realFileSystem = zel::GetService<common::IFileSystem>(Locator());
    const auto realDriver = zel::GetService<driver::ICryptoDiskManager>(Locator());
    for (const Case& testCase : cases) {
        SCOPED_TRACE(static_cast<int>(testCase.fault));
        legacy_test::TestDiskOptions options;
        options.blockCount = 4096;
        legacy_test::WriteTestDisk(file, options);
        const auto legacyBytes = FileBytes(file);

        FaultyFileSystem fileSystem(realFileSystem);
        ContainerMoves moves;
        // When false, the driver does not offer to replace an existing file, which sends the
        // conversion down the path that first renames the older file aside.
        moves.answersMoveOver = testCase.fault == Fault::ReadAfterTruncation || testCase.fault == Fault::MoveOver;
        // The same failure serves both paths: the move over the older file, or the move to the
        // path it has just left.
        if (testCase.fault == Fault::MoveOver || testCase.fault == Fault::ContainerMove)
            moves.failure = zel::eSharingViolation;
        DriverWithFakeMoves driver(realDriver, moves);
        GetHost().OverrideService(common::IFileSystem::iid, zel::Ref<zel::IObject>(&fileSystem));
        GetHost().OverrideService(driver::ICryptoDiskManager::iid, zel::Ref<zel::IObject>(&driver));
        // Created after the overrides, so that it works with the fakes, and before the fault is
        // set: opening a disk already truncated would be refused.
        auto disk = LegacyDiskObject(file);
        switch (testCase.fault) {
        // Leaves the header and 1024 of 4096 blocks. A part is 2048 blocks, so the first one
        // already runs past the end.
        case Fault::ReadAfterTruncation: std::filesystem::resize_file(file, 512 + 1024 * 512); break;
        case Fault::MoveAside: fileSystem.failMoveFrom = DrivePath(file); break;
        case Fault::MoveOver:
        case Fault::ContainerMove: break;
        // Only the set-aside name contains this text, so the fault cannot strike before the older
        // file has been renamed.
        case Fault::Attributes: fileSystem.failAttributesOfPathsWith = u"_legacy_"; break;
        case Fault::Delete: fileSystem.failDeleteOfPathsWith = u"_legacy_"; break;
        }
        const RecordedEvent outcome = ConvertAndWait(*disk, file);
        EXPECT_EQ(outcome.kind, Kind::Failed);
        EXPECT_EQ(outcome.result, testCase.result) << std::hex << outcome.result;
        EXPECT_EQ(disk->GetState(), crypto_disk_state::NotCreated);
        EXPECT_FALSE(Access::CryptoDisk(*disk));
        // The fakes are stack objects of this iteration. The disk and the host give up their
        // references first, then the waits below cover those still held by work that is finishing.
        disk.Reset();
        GetHost().RestoreService(common::IFileSystem::iid);
        GetHost().RestoreService(driver::ICryptoDiskManager::iid);
        ASSERT_TRUE(fileSystem.WaitUntilUnreferenced());
        ASSERT_TRUE(driver.WaitUntilReleased());

        const auto names = DirectoryNames(directory_);
        // '.' sorts before '_', so the converted container is first and the set-aside file second.
        if (testCase.convertedAtDiskPath) {
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[0], "old.lgd");
            EXPECT_EQ(names[1].rfind("old_legacy_{", 0), 0u) << names[1];
            // The failure came after the rename, and the older data must still be complete under
            // the new name.
            EXPECT_EQ(FileBytes(directory_ / names[1]), legacyBytes);
            const auto converted = OpenDisk(file);
            Access::StorePassword(*converted, newPassword);
            // The operation was reported as failed, yet the container at the disk path must open
            // with the new password.
            EXPECT_EQ(Access::EnsureDiskObjectsInitialized(*converted, true), zel::sOk);
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"old.lgd"});
            // In the truncation case the test itself shortened the file, so the bytes read earlier
            // no longer apply.
            if (testCase.fault != Fault::ReadAfterTruncation) {
                EXPECT_EQ(FileBytes(file), legacyBytes);
            }
        }
        // Each case writes old.lgd afresh and checks the full listing, so nothing may remain from
        // the one before.
        for (const auto& name : names) std::filesystem::remove(directory_ / name);
    }
}

// The older disk's password was proven when its object opened it: Delete
// removes its file and publishes one outcome; a failure keeps the file and
// leaves an object that refuses to act on the disk it let go.
TEST_F(ConvertTest, DeletingAnOlderDiskRemovesItsFileWithOneOutcome) {
    const auto file = WriteLegacyDisk();
    const auto legacyBytes = FileBytes(file);
    const auto realFileSystem = zel::GetService<common::IFileSystem>(Locator());
    FaultyFileSystem fileSystem(realFileSystem);
    // Makes the removal of the disk file itself fail while everything else goes to the real file
    // system.
    fileSystem.failDeleteOfPathsWith = u"old.lgd";
    GetHost().OverrideService(common::IFileSystem::iid, zel::Ref<zel::IObject>(&fileSystem));
    auto refused = LegacyDiskObject(file);
    const RecordedEvent failed = DeleteAndWait(*refused, file);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.operation, operation_type::Delete);
    EXPECT_EQ(failed.result, zel::eAccessDenied);
    EXPECT_EQ(refused->GetState(), crypto_disk_state::NotCreated);
    EXPECT_EQ(FileBytes(file), legacyBytes);
    // Taken after the failed deletion, so the checks that follow count only what the refused calls
    // and the second object publish.
    const std::size_t outcomes = events_.OutcomeCount();
    EXPECT_EQ(refused->Delete(legacyPassword), zel::eInvalidState);
    EXPECT_EQ(refused->Convert(newPassword), zel::eInvalidState);
    // Refusals are given as return values; no event may follow them.
    EXPECT_EQ(events_.OutcomeCount(), outcomes);
    refused.Reset();
    GetHost().RestoreService(common::IFileSystem::iid);
    ASSERT_TRUE(fileSystem.WaitUntilUnreferenced());

    // The file survived the failure, so a new object can open it and delete it with the real file
    // system in place.
    const auto disk = LegacyDiskObject(file);
    const RecordedEvent deleted = DeleteAndWait(*disk, file);
    EXPECT_EQ(deleted.kind, Kind::Finished);
    EXPECT_EQ(deleted.operation, operation_type::Delete);
    EXPECT_EQ(disk->GetState(), crypto_disk_state::Deleted);
    EXPECT_TRUE(DirectoryNames(directory_).empty());
    // Deleting again succeeds without doing anything. The total of one more outcome than before
    // belongs to the first deletion, so the repeat published none.
    EXPECT_EQ(disk->Delete(legacyPassword), zel::sOk);
    EXPECT_EQ(events_.OutcomeCount(), outcomes + 1);
}

// An older disk that reports what it is told to, for the checks that the
// real reader makes impossible to reach.
class ScriptedLegacyDisk final : public CountedFake<IMorvaneDisk> {
public:
    zel::result_t metaDataResult = zel::sOk;
    // Not zero by default, so a test has to ask for the empty disk.
    std::uint64_t size = 4096;
    zel::result_t GetDiskSize(std::uint64_t* result) override {
        *result = size;
        return zel::sOk;
    }
    zel::result_t GetDiskMetaData(CryptoDiskSettings*) override { return metaDataResult; }
    // No case gets as far as reading data: the checks under test must decide from the size and the
    // meta data alone.
    zel::result_t GetDiskReader(IReadDisk**) override { return zel::eNotImplemented; }
};

// Overwrites a field in place, lowest byte first. Opening for input and output keeps the rest of
// the file, where output alone would truncate it. The value 2 << 20 with width 4 is written as 00
// 00 20 00.
void PatchFile(const std::filesystem::path& path, std::streamoff offset, std::uint64_t value, std::size_t width) {
    std::fstream stream(path, std::ios::binary | std::ios::in | std::ios::out);
    stream.seekp(offset);
    for (std::size_t index = 0; index < width; ++index) stream.put(static_cast<char>((value >> (8 * index)) & 0xFF));
}

TEST_F(ConvertTest, BadOlderDisksAreRefusedBeforeAnythingIsCreated) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        zel::result_t result;
    };
    // Each case spoils one thing: the length, leaving 7 blocks after the header, the 4-byte block
    // size at offset 16, or the 8-byte block count at offset 24. Win32 error 1392 is
    // ERROR_FILE_CORRUPT; the short file reports the end of file instead.
    const Case cases[] = {
        {"truncated", [](const auto& file) { std::filesystem::resize_file(file, 512 + 7 * 512); },
         zel::ResultFromWin32Error(38)},
        {"zero block size", [](const auto& file) { PatchFile(file, 16, 0, 4); }, zel::ResultFromWin32Error(1392)},
        {"zero block count", [](const auto& file) { PatchFile(file, 24, 0, 8); }, zel::ResultFromWin32Error(1392)},
        {"block size above one mebibyte", [](const auto& file) { PatchFile(file, 16, 2 << 20, 4); },
         zel::ResultFromWin32Error(1392)},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto file = WriteLegacyDisk();
        testCase.damage(file);
        // Taken after the damage, so the comparison below shows that the refused open wrote
        // nothing.
        const auto damaged = FileBytes(file);
        zel::Ref<IMorvaneDisk> legacyDisk;
        EXPECT_EQ(OpenLegacy(file, legacyDisk), testCase.result);
        EXPECT_FALSE(legacyDisk);
        EXPECT_EQ(DirectoryNames(directory_), std::vector<std::string>{"old.lgd"});
        EXPECT_EQ(FileBytes(file), damaged);
        std::filesystem::remove(file);
    }
}

// The first part feeds unusable older disks to new objects; the second offers a usable one to an
// object that already has a disk.
TEST_F(ConvertTest, InitByLegacyCryptoDiskTakesOnlyAReadableOlderDiskInANewObject) {
    ScriptedLegacyDisk unreadable;
    unreadable.metaDataResult = zel::eAccessDenied;
    ScriptedLegacyDisk empty;
    empty.size = 0;
    struct Case {
        const char* name;
        IMorvaneDisk* legacyDisk;
        zel::result_t result;
        const char* trace;
    };
    const Case cases[] = {
        {"no disk", nullptr, zel::eUnknownException, "Invalid parameter morvaneDisk."},
        {"meta data not readable", &unreadable, zel::eAccessDenied, "IMorvaneDisk::GetDiskMetaData() failed."},
        {"empty disk", &empty, zel::eInvalidSize, "cannot be converted."},
    };
    // No file is ever made here: the scripted disks stand in for its contents, so the path serves
    // only as a name.
    const zel::string16_t path = DrivePath(directory_ / "old.lgd");
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto disk = NewDisk();
        EXPECT_EQ(disk->InitByLegacyCryptoDisk(path, testCase.legacyDisk), testCase.result);
        // The trace text tells the refusals apart and shows which check stopped the call, beyond
        // what the result code says.
        EXPECT_EQ(CapturedCount(testCase.trace), 1u);
        EXPECT_EQ(disk->GetState(), crypto_disk_state::NotCreated);
        // Nothing was taken on: the object is no older disk.
        EXPECT_EQ(disk->Convert(newPassword), eNotLegacyDisk);
    }

    const auto created = CreateDisk(directory_ / "new.cd", u"password");
    ScriptedLegacyDisk readable;
    // The scripted disk reports a valid size and readable meta data, so the object's state is the
    // only ground for refusal.
    EXPECT_EQ(created->InitByLegacyCryptoDisk(path, &readable), zel::eInvalidState);
    EXPECT_EQ(CapturedCount("Expecting only NotCreated state."), 1u);
    EXPECT_EQ(created->Convert(newPassword), zel::eInvalidState);
    EXPECT_EQ(CapturedCount("Expecting only NotCreated state, whereas the actual state is 'crypto_disk_state::Created'"),
              1u);
    EXPECT_EQ(DirectoryNames(directory_), std::vector<std::string>{"new.cd"});
}

TEST(LegacyConversionPathsTest, NamesTheTemporaryContainerAndTheSetAsideFileAfterTheStem) {
    // Ascending values show the byte order, and the last four, with letters in both digits, show
    // that upper case is used.
    const unsigned char bytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0A, 0x0B, 0xAC, 0xBD, 0xCE, 0xFF};
    // Bytes are written in the order given. The usual Windows GUID layout would reverse the first
    // three groups and begin with 03020100.
    EXPECT_EQ(ConversionTagText(bytes), u"{00010203-0405-0607-0809-0A0BACBDCEFF}");

    struct Case {
        std::u16string diskPath;
        std::u16string base;
    };
    // Only the last extension goes. A dot in a directory name is no extension, a leading dot
    // belongs to the name, and both kinds of slash separate directories.
    const Case cases[] = {
        {u"Z:\\data\\old.lgd", u"Z:\\data\\old"},
        {u"Z:\\data\\old.disk.lgd", u"Z:\\data\\old.disk"},
        {u"Z:\\data.d\\noextension", u"Z:\\data.d\\noextension"},
        {u"Z:\\data\\.hidden", u"Z:\\data\\.hidden"},
        {u"Z:/data/old.lgd", u"Z:/data/old"},
    };
    for (const Case& testCase : cases) {
        const auto first = LegacyConversionPaths::ForDisk(zel::string16_t(testCase.diskPath));
        // A second call for the same path, to show that the tag is drawn anew and two conversions
        // do not meet in one name.
        const auto second = LegacyConversionPaths::ForDisk(zel::string16_t(testCase.diskPath));
        EXPECT_EQ(first.diskPath, testCase.diskPath);
        // The underscore takes 1 and the tag 38: 32 hexadecimal digits, 4 hyphens and 2 braces.
        ASSERT_EQ(first.temporaryContainer.size(), testCase.base.size() + 1 + 38);
        EXPECT_EQ(first.temporaryContainer.substr(0, testCase.base.size() + 2), testCase.base + u"_{");
        const std::u16string tag = first.temporaryContainer.substr(testCase.base.size() + 1);
        // Both names carry the same tag, so a set-aside file can be matched with the conversion
        // that made it.
        EXPECT_EQ(first.setAsideLegacyFile, testCase.base + u"_legacy_" + tag);
        EXPECT_EQ(tag.back(), u'}');
        EXPECT_NE(second.temporaryContainer, first.temporaryContainer);
    }
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
