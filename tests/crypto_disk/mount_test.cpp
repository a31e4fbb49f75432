// Mounting and unmounting disks through the real warden, the wrong-password
// lock, and the volume label kept in step with the file name.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "disk_operations_test_support.h"
#include "encryption/crypto_disk/result_codes.h"
#include "win32/drive_map.h"
#include "win32/volume.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;
using Kind = RecordedEvent::Kind;

// Adds nothing to its base and only gives these tests a suite name of their own. A typical test
// creates a container, opens a separate object on it, runs an operation through to its outcome,
// and then compares the recorded event with the object's state and with what is mounted.
class MountTest : public DiskOperationsTest {};

// Checks a mount from four sides: the published event, the object's state, the driver's status and
// the settings that a second object reads from the container. A mount that updates only some of
// them fails here.
TEST_F(MountTest, MountBindsTheLetterAndRecordsItInTheContainer) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"secret"sv, SettingsWithId(1));
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    const RecordedEvent mounted = MountToOutcome(*disk, u'M', u"secret"sv);
    EXPECT_EQ(mounted.kind, Kind::Finished);
    EXPECT_EQ(mounted.operation, operation_type::Mount);
    EXPECT_EQ(mounted.path, DrivePath(container));
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    EXPECT_TRUE(IsMountedAt(u'M'));
    // The status gives the letter as a root path, "M:\", whereas the stored settings below hold
    // the bare character M.
    driver::CryptoDiskStatus status;
    ASSERT_EQ(disk->GetStatus(&status), zel::sOk);
    EXPECT_TRUE(status.isMounted);
    EXPECT_EQ(status.currentDiskLetter, u"M:\\");
    CryptoDiskSettings stored;
    // A fresh object has to read the settings from the container, so the letter must have been
    // written there and not merely kept in `disk`. The unchanged id shows that storing the letter
    // does not disturb that other field.
    ASSERT_EQ(OpenDisk(container)->GetSettings(&stored), zel::sOk);
    EXPECT_EQ(stored.lastMountDiskLetter, u'M');
    EXPECT_EQ(stored.id, SettingsWithId(1).id);

    // A mounted disk refuses a second mount even at another letter. The refusal is the return
    // value of Mount itself, so the call is made directly instead of through MountToOutcome, which
    // yields a recorded event.
    EXPECT_EQ(disk->Mount(u'N', zel::ConstString16(u"secret"sv)), eAlreadyMounted);
    EXPECT_EQ(CapturedCount("The state is 'crypto_disk_state::Mounted'."), 1u);

    const RecordedEvent unmounted = RunToOutcome([&] { return disk->Unmount(false); });
    EXPECT_EQ(unmounted.kind, Kind::Finished);
    EXPECT_EQ(unmounted.operation, operation_type::Unmount);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_FALSE(IsMountedAt(u'M'));
    // Going back to Created includes letting go of the driver's disk object, which the next mount
    // has to obtain anew.
    EXPECT_FALSE(Access::HasCryptoDisk(*disk));
}

// A wrong password reaches the caller as a Failed event carrying eWrongPassword. The test follows
// the stored count through the values 1, 1 and 0: first wrong attempt, the same one repeated, then
// the right password.
TEST_F(MountTest, WrongPasswordStartsThenFailsAndCountsOnce) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(2);
    CreateDisk(container, u"secret"sv, settings);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    const RecordedEvent failed = MountToOutcome(*disk, u'M', u"not the secret"sv);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.operation, operation_type::Mount);
    EXPECT_EQ(failed.result, eWrongPassword);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_FALSE(IsMountedAt(u'M'));
    EXPECT_EQ(StoredWrongCount(settings.id), 1u);
    // Nothing of the failed attempt sticks to the object.
    EXPECT_FALSE(Access::HasCryptoDisk(*disk));
    // Contexts left over from the failed attempt would make the object look as if it had been
    // opened with a valid password.
    EXPECT_FALSE(Access::HasContexts(*disk));

    // The same wrong password again is not counted again; the right one clears the record.
    EXPECT_EQ(MountToOutcome(*disk, u'M', u"not the secret"sv).result, eWrongPassword);
    EXPECT_EQ(StoredWrongCount(settings.id), 1u);
    EXPECT_EQ(MountToOutcome(*disk, u'M', u"secret"sv).kind, Kind::Finished);
    EXPECT_EQ(StoredWrongCount(settings.id), 0u);
    EXPECT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
}

// Reaches the lock with real attempts first, then plants records of a chosen age to test both
// sides of the one-hour limit without waiting for it.
TEST_F(MountTest, TenDifferentWrongPasswordsLockTheDiskUntilTheHourHasPassed) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(3);
    CreateDisk(container, u"secret"sv, settings);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    for (int attempt = 1; attempt <= 10; ++attempt) {
        // Attempt 1 yields "wrong !" and attempt 10 ends in ten exclamation marks. The passwords
        // have to differ, because a repeated wrong password is not counted again: with one fixed
        // string the count would stay at 1 and the lock would not be reached.
        const std::u16string wrong = u"wrong " + std::u16string(static_cast<std::size_t>(attempt), u'!');
        // The tenth attempt is still answered with eWrongPassword. The lock shows from the attempt
        // after it.
        EXPECT_EQ(MountToOutcome(*disk, u'M', wrong).result, eWrongPassword) << attempt;
    }
    EXPECT_EQ(StoredWrongCount(settings.id), 10u);

    // The right password is used here so that the refusal can only come from the lock and not from
    // the password check.
    const RecordedEvent locked = MountToOutcome(*disk, u'M', u"secret"sv);
    EXPECT_EQ(locked.kind, Kind::Failed);
    EXPECT_EQ(locked.result, eDiskLocked);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_FALSE(IsMountedAt(u'M'));
    // Neither the right password nor another wrong one is recorded while locked.
    EXPECT_EQ(StoredWrongCount(settings.id), 10u);
    EXPECT_EQ(MountToOutcome(*disk, u'M', u"eleventh wrong"sv).result, eDiskLocked);
    EXPECT_EQ(StoredWrongCount(settings.id), 10u);

    // Fifty-nine minutes after the last wrong password the lock still holds.
    PlantWrongPasswords(settings.id, 10, std::chrono::minutes(59));
    EXPECT_EQ(MountToOutcome(*disk, u'M', u"secret"sv).result, eDiskLocked);

    // With 59 minutes above and 61 here, the limit is bracketed with a minute to spare on either
    // side, so the time the test itself takes does not tip the result.
    PlantWrongPasswords(settings.id, 10, std::chrono::minutes(61));
    EXPECT_EQ(MountToOutcome(*disk, u'M', u"secret"sv).kind, Kind::Finished);
    EXPECT_TRUE(IsMountedAt(u'M'));
    EXPECT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
    // The record is gone: the next wrong password counts from one again.
    EXPECT_EQ(MountToOutcome(*disk, u'M', u"after the hour"sv).result, eWrongPassword);
    // Had the ten planted entries survived the successful mount, this attempt would have been
    // counted on top of them.
    EXPECT_EQ(StoredWrongCount(settings.id), 1u);
    EXPECT_EQ(MountToOutcome(*disk, u'M', u"secret"sv).kind, Kind::Finished);
    EXPECT_EQ(StoredWrongCount(settings.id), 0u);
    EXPECT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
}

// An object without a container refuses both operations in their return values. No operation is
// started, so the outcome count stays at 0 and the state at NotCreated.
TEST_F(MountTest, RefusalsLeaveTheObjectAsItWas) {
    zel::Ref<CryptoDiskFileImpl> empty = NewDisk();
    EXPECT_EQ(empty->Mount(u'M', zel::ConstString16(u"secret"sv)), zel::eInvalidState);
    EXPECT_EQ(CapturedCount("Expecting only Created state, whereas the actual state is "
                            "'crypto_disk_state::NotCreated'."),
              1u);
    EXPECT_EQ(StateOf(*empty), crypto_disk_state::NotCreated);
    EXPECT_EQ(empty->Unmount(false), eNotMounted);
    EXPECT_EQ(empty->Unmount(true), eNotMounted);
    // The count is 2 because the ordinary and the forced call each trace the refusal; force does
    // not get round the state check.
    EXPECT_EQ(CapturedCount("At this point there must be Mounted state, whereas the actual state is "
                            "'crypto_disk_state::NotCreated'."),
              2u);
    EXPECT_EQ(StateOf(*empty), crypto_disk_state::NotCreated);
    EXPECT_EQ(OutcomeCount(), 0u);
}

// Unlike the NotCreated object above, which answers eNotMounted, a Created disk treats an unmount
// as already achieved and returns sOk in both modes.
TEST_F(MountTest, UnmountOfACreatedDiskHasNothingToDoAndPublishesNothing) {
    const auto container = directory_ / "vault.cd";
    zel::Ref<CryptoDiskFileImpl> created = CreateDisk(container, u"secret"sv);
    // Creating the disk may have published outcomes already, so the later comparison is with this
    // count and not with zero.
    const std::size_t before = OutcomeCount();
    for (const bool force : {false, true}) {
        EXPECT_EQ(created->Unmount(force), zel::sOk);
        EXPECT_EQ(StateOf(*created), crypto_disk_state::Created);
        EXPECT_FALSE(Access::HasCurrentTask(*created));
    }
    EXPECT_EQ(CapturedCount("Has nothing to do."), 2u);
    EXPECT_EQ(CapturedCount("CryptoDiskFileImpl::Unmount Completed with status"), 0u);
    EXPECT_EQ(OutcomeCount(), before);
}

// Unmount waits for the running mount and then acts on what it left: if the
// mount got the volume mounted, the volume goes, whether the mount completed
// or was aborted between its stages.
TEST_F(MountTest, UnmountWhileMountingWaitsAndLeavesNoVolumeMounted) {
    const auto container = directory_ / "vault.cd";
    const zel::string16_t path = DrivePath(container);
    CreateDisk(container, u"secret"sv);
    // Picks the outcomes of one operation from index `from` onwards. The recorded list belongs to
    // the path and runs on through all four rounds, so without the lower bound a later round would
    // also count the events of earlier ones.
    const auto outcomesOf = [&](operation_type operation, std::size_t from) {
        std::vector<RecordedEvent> found;
        const std::vector<RecordedEvent> outcomes = events_.OutcomesFor(path);
        for (std::size_t index = from; index < outcomes.size(); ++index)
            if (outcomes[index].operation == operation) found.push_back(outcomes[index]);
        return found;
    };
    // How far the mount has come when Unmount is called is left to the scheduler. The checks below
    // therefore accept several courses of events instead of one fixed sequence.
    for (const bool force : {false, true, false, true}) {
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
        const std::size_t before = OutcomeCount();
        // Mount is called directly because it returns once the operation has started. Waiting for
        // its outcome here would leave nothing for the unmount to interrupt.
        ASSERT_EQ(disk->Mount(u'P', zel::ConstString16(u"secret"sv)), zel::sOk);
        EXPECT_EQ(disk->Unmount(force), zel::sOk);
        // Created means that nothing is left to do. Unmounting means that an ordinary unmount was
        // started and will publish its outcome after the call has returned.
        const crypto_disk_state after = StateOf(*disk);
        const std::size_t forcedUnmounts = outcomesOf(operation_type::Unmount, before).size();
        EXPECT_TRUE(after == crypto_disk_state::Created || after == crypto_disk_state::Unmounting)
            << "state " << static_cast<int>(after);
        EXPECT_TRUE(force || forcedUnmounts == 0);

        // The mount always owes one outcome. An ordinary unmount still in progress adds one,
        // making 2; a forced unmount that has already published also makes 2; if the mount ended
        // without leaving a volume, the sum stays 1.
        const std::size_t expected = 1 + (after == crypto_disk_state::Unmounting ? 1 : 0) + forcedUnmounts;
        // The final state may be checked only after this wait, since an ordinary unmount can still
        // be running when Unmount returns.
        ASSERT_TRUE(events_.WaitForOutcomes(before + expected));
        const auto mounts = outcomesOf(operation_type::Mount, before);
        ASSERT_EQ(mounts.size(), 1u);
        // Being interrupted by the unmount is not an error of the mount, so Failed is not accepted
        // here.
        EXPECT_TRUE(mounts[0].kind == Kind::Finished || mounts[0].kind == Kind::Cancelled);
        for (const RecordedEvent& unmount : outcomesOf(operation_type::Unmount, before))
            EXPECT_EQ(unmount.kind, Kind::Finished);
        EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
        EXPECT_FALSE(IsMountedAt(u'P'));
    }
}

// An abort that reaches a mount between its stages (the unmount asks for it)
// ends the mount cancelled with the volume mounted; the unmount that waited
// for it then takes the volume away instead of leaving it behind.
TEST_F(MountTest, UnmountAfterAMountAbortedBetweenItsStagesTakesTheVolumeAway) {
    // The gate holds the mount at a chosen trace message. This turns the timing that the previous
    // test leaves open into a fixed order: volume mounted, abort requested, mount resumed.
    GatingTracer& tracer = GateTracer();
    const auto container = directory_ / "vault.cd";
    const zel::string16_t path = DrivePath(container);
    CreateDisk(container, u"secret"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    const std::size_t before = OutcomeCount();

    // At this message the volume is already mounted, as the check of the letter U below confirms,
    // but the mount operation has not yet ended. It stays there until Open() is called.
    tracer.Arm("Functor running privileged operation");
    // A failing ASSERT returns from the test at once, and without this guard the mount would stay
    // blocked at the gate. On the normal path Open() runs twice, once below and once here, so a
    // second call has to be harmless.
    struct OpenOnExit {
        GatingTracer& tracer;
        ~OpenOnExit() { tracer.Open(); }
    } openOnExit{tracer};
    // MountToOutcome cannot be used here, as no outcome arrives while the gate is closed.
    ASSERT_EQ(disk->Mount(u'U', zel::ConstString16(u"secret"sv)), zel::sOk);
    ASSERT_TRUE(tracer.WaitUntilReached());
    EXPECT_TRUE(IsMountedAt(u'U'));
    // The task is fetched while the mount is held at the gate; through it the test can watch for
    // the abort from outside.
    const zel::Ref<ICompletionAndShutdown> mount = Access::CurrentTask(*disk);
    ASSERT_TRUE(mount);

    zel::result_t unmountResult = zel::eUnexpected;
    // Unmount waits for the mount, and the mount waits for the gate. Called on this thread, it
    // would never get as far as opening the gate.
    std::thread unmounter([&] { unmountResult = disk->Unmount(false); });
    // The gate must stay closed until the unmount has asked for the abort. Opened earlier, it
    // could let the mount run to completion and publish Finished instead of Cancelled. The
    // one-minute limit ends the loop even if no abort is ever requested.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (mount->IsAborted() != zel::sOk && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tracer.Open();
    // The other thread writes unmountResult without a lock, so it may be read only after the join.
    unmounter.join();

    EXPECT_EQ(unmountResult, zel::sOk);
    ASSERT_TRUE(events_.WaitForOutcomes(before + 2));
    const std::vector<RecordedEvent> outcomes = events_.OutcomesFor(path);
    // `before` is the index of the first new outcome: with one earlier outcome, the mount is at
    // index 1 and the unmount at index 2. The order matters, as the unmount acts only after the
    // mount has ended.
    EXPECT_EQ(outcomes[before].operation, operation_type::Mount);
    EXPECT_EQ(outcomes[before].kind, Kind::Cancelled);
    EXPECT_EQ(outcomes[before + 1].operation, operation_type::Unmount);
    EXPECT_EQ(outcomes[before + 1].kind, Kind::Finished);
    EXPECT_EQ(CapturedCount("The interrupted mount left the volume mounted."), 1u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_FALSE(IsMountedAt(u'U'));
}

TEST_F(MountTest, ForcedUnmountReturnsTheDriversResultAndPublishesItsOwnEvent) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"secret"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    ASSERT_EQ(MountToOutcome(*disk, u'Q', u"secret"sv).kind, Kind::Finished);
    // Both objects refer to the same driver disk. `adopted` has to be initialised while the disk
    // is mounted, because the last part of the test needs it to hold a Mounted state that an
    // unmount through `disk` does not update.
    const zel::Ref<driver::ICryptoDisk> driverDisk = Access::CryptoDisk(*disk);
    zel::Ref<CryptoDiskFileImpl> adopted = NewDisk();
    ASSERT_EQ(adopted->InitByCryptoDisk(driverDisk.Get()), zel::sOk);

    // A volume in use refuses the ordinary unmount and the disk stays mounted.
    zel::Ref<driver::IVolume> volume = OpenVolume(u'Q');
    ASSERT_TRUE(volume);
    // The open `volume` causes this refusal. It is deliberately kept open for the forced unmount
    // below, which has to succeed in spite of it.
    const RecordedEvent refused = RunToOutcome([&] { return disk->Unmount(false); });
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_EQ(refused.result, zel::eSharingViolation);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);

    const std::size_t before = OutcomeCount();
    EXPECT_EQ(disk->Unmount(true), zel::sOk);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_FALSE(Access::HasCurrentTask(*disk));
    // A forced unmount does its work within the call, so its event is already recorded on return
    // and no wait is needed.
    ASSERT_EQ(OutcomeCount(), before + 1);
    const RecordedEvent forced = events_.OutcomesFor(DrivePath(container)).back();
    EXPECT_EQ(forced.kind, Kind::Finished);
    EXPECT_EQ(forced.operation, operation_type::Unmount);
    unsigned char byte = 0;
    // The volume object outlives the forced unmount, but reads through it now answer eNotReady.
    EXPECT_EQ(volume->Read(0, &byte, 1), zel::eNotReady);
    EXPECT_FALSE(IsMountedAt(u'Q'));

    // The other object still believes the disk mounted; the driver answers
    // that there was nothing to unmount, and that answer is returned.
    EXPECT_EQ(adopted->Unmount(true), zel::sFalse);
    // sFalse still counts as success: the state moves on to Created and the published event is
    // Finished, not Failed.
    EXPECT_EQ(StateOf(*adopted), crypto_disk_state::Created);
    EXPECT_EQ(events_.OutcomesFor(DrivePath(container)).back().kind, Kind::Finished);
}

// A listener may ask the disk from another thread while a forced unmount
// publishes; it must find the disk's locks released, as after any operation.
TEST_F(MountTest, ForcedUnmountPublishesWithoutHoldingTheDisksLocks) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"secret"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    ASSERT_EQ(MountToOutcome(*disk, u'Q', u"secret"sv).kind, Kind::Finished);

    // The asking thread is joined once the unmount has returned, so that it
    // never outlives the disk object or the host.
    std::thread asker;
    // Runs while the unmount is publishing. What it returns ends up in the event's stateSeen, with
    // nullopt meaning that the disk did not answer in time.
    events_.onOutcome = [&asker, disk](const zel::string16_t&) -> std::optional<crypto_disk_state> {
        // The promise is shared because it may have to outlive this callback. After a timeout the
        // callback returns while the asking thread is still inside GetState and sets the value
        // only later.
        auto answer = std::make_shared<std::promise<crypto_disk_state>>();
        std::future<crypto_disk_state> future = answer->get_future();
        // The question has to come from a different thread. A recursive lock would let the
        // publishing thread in again and so hide that it is still held.
        asker = std::thread([disk, answer] {
            crypto_disk_state state{};
            disk->GetState(&state);
            answer->set_value(state);
        });
        // The wait is bounded because GetState could not return if the unmount held the locks
        // while publishing, and the unmount could not go on before this callback returned. An
        // unlimited wait would then be a deadlock.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        return future.get();
    };
    EXPECT_EQ(disk->Unmount(true), zel::sOk);
    // If the callback was never run, `asker` holds no thread, and joining it would throw.
    if (asker.joinable()) asker.join();
    // The callback refers to the local `asker` and holds a reference to the disk, so it must not
    // stay installed after the test.
    events_.onOutcome = nullptr;

    const RecordedEvent forced = events_.OutcomesFor(DrivePath(container)).back();
    EXPECT_EQ(forced.operation, operation_type::Unmount);
    ASSERT_TRUE(forced.stateSeen.has_value()) << "another thread could not reach the disk while it published";
    // A listener sees the new state, not Mounted: the state is changed before the event goes out.
    EXPECT_EQ(*forced.stateSeen, crypto_disk_state::Created);
}

// The label stage in a volume whose root directory stands in for the mounted
// file system, so that the platform keeps the label that the module sets.
class LabelTest : public DiskOperationsTest {
protected:
    // The base set-up has to come first, since directory_ is used right after it.
    void SetUp() override {
        DiskOperationsTest::SetUp();
        volumeRoot_ = directory_ / "volume-root";
        std::filesystem::create_directories(volumeRoot_);
        FileSystemDecorator& fileSystem = DecorateFileSystem();
        // Records the request, points the drive letter at the prepared directory and then calls
        // the real implementation. For "L:\" the front character L is what gets bound. If the
        // binding fails, the module receives eUnexpected as the result of its label change.
        fileSystem.setVolumeLabel = [this, &fileSystem](const zel::string16_t& volume, const zel::string16_t& label) {
            labelCalls_.emplace_back(volume, label);
            if (!ZelSetDriveRoot(volume.front(), volumeRoot_.c_str())) return zel::eUnexpected;
            return fileSystem.Real().SetVolumeLabelW(volume, label);
        };
    }

    // A disk at `file` whose meta information carries `label` (or none).
    void CreateLabelledDisk(const std::filesystem::path& file, std::optional<zel::string16_t> label) {
        zel::Ref<CryptoDiskFileImpl> created = CreateDisk(file, u"secret"sv);
        CryptoDiskMeta meta = Access::Meta(*created);
        // No label and an empty label are different cases: an empty one is brought in line with
        // the file name on mounting, while a missing one leaves the volume alone.
        meta.diskLabel = std::move(label);
        ASSERT_EQ(Access::UpdateOndiskMeta(*created, meta), zel::sOk);
    }

    // Reads the label through a fresh object, so the result is what the container holds. The meta
    // information must be loaded before it is asked for. EXPECT is used because the ASSERT macros
    // cannot be used in a function that returns a value.
    std::optional<zel::string16_t> StoredLabel(const std::filesystem::path& file) {
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(file);
        EXPECT_EQ(Access::EnsureDiskObjectsInitialized(*disk, false), zel::sOk);
        return Access::Meta(*disk).diskLabel;
    }

    zel::string16_t VolumeLabel(char16_t letter) {
        // The closing 0 is needed, as a brace list of characters gets no terminator of its own.
        const char16_t root[] = {letter, u':', u'\\', 0};
        // Filled with zeros, so that a failed query yields an empty string and not random
        // characters.
        char16_t label[64] = {};
        EXPECT_TRUE(GetVolumeInformationW(root, label, 64, nullptr, nullptr, nullptr, nullptr, 0));
        return label;
    }

    std::filesystem::path volumeRoot_;
    // Volume and label of each request in order of arrival. A mount that finds the label already
    // right adds no entry.
    std::vector<std::pair<zel::string16_t, zel::string16_t>> labelCalls_;
};

// The expected label is the file name without its extension. The stored label starts as "old
// name", so the first mount has to change it.
TEST_F(LabelTest, MountBringsTheLabelInLineWithTheFileName) {
    const auto container = directory_ / "Quarterly figures 2026.cd";
    CreateLabelledDisk(container, u"old name");
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    ASSERT_EQ(MountToOutcome(*disk, u'L', u"secret"sv).kind, Kind::Finished);
    ASSERT_EQ(labelCalls_.size(), 1u);
    EXPECT_EQ(labelCalls_[0].first, u"L:\\");
    EXPECT_EQ(labelCalls_[0].second, u"Quarterly figures 2026");
    EXPECT_EQ(VolumeLabel(u'L'), u"Quarterly figures 2026");
    EXPECT_EQ(CapturedCount("needs update: should be 'Quarterly figures 2026'"), 1u);
    // The new label also goes into the meta information, not only onto the volume, which is why
    // the second mount below finds nothing to change.
    EXPECT_EQ(StoredLabel(container), u"Quarterly figures 2026");
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);

    // A label that already matches is left alone.
    ASSERT_EQ(MountToOutcome(*disk, u'L', u"secret"sv).kind, Kind::Finished);
    EXPECT_EQ(labelCalls_.size(), 1u);
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
}

// One test covers both cases, so labelCalls_ carries over: the first mount brings it to 1 and the
// second must leave it there.
TEST_F(LabelTest, LongNamesAreCutAndMetaWithoutLabelKeepsTheVolumeLabel) {
    // The name has 40 characters before the extension: 26 letters, 10 digits and 4 more letters.
    // The label keeps the first 32, which are the 26 letters and "012345".
    const auto longName = directory_ / "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd.cd";
    CreateLabelledDisk(longName, u"");
    zel::Ref<CryptoDiskFileImpl> labelled = OpenDisk(longName);
    ASSERT_EQ(MountToOutcome(*labelled, u'L', u"secret"sv).kind, Kind::Finished);
    ASSERT_EQ(labelCalls_.size(), 1u);
    EXPECT_EQ(labelCalls_[0].second, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    ASSERT_EQ(RunToOutcome([&] { return labelled->Unmount(false); }).kind, Kind::Finished);

    const auto unlabelled = directory_ / "unlabelled.cd";
    CreateLabelledDisk(unlabelled, std::nullopt);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(unlabelled);
    ASSERT_EQ(MountToOutcome(*disk, u'L', u"secret"sv).kind, Kind::Finished);
    EXPECT_EQ(labelCalls_.size(), 1u);
    EXPECT_EQ(StoredLabel(unlabelled), std::nullopt);
    CryptoDiskSettings settings;
    ASSERT_EQ(OpenDisk(unlabelled)->GetSettings(&settings), zel::sOk);
    // Skipping the label does not skip the settings: the letter of this mount is stored all the
    // same.
    EXPECT_EQ(settings.lastMountDiskLetter, u'L');
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
}

// Without a file system on the volume the platform cannot keep a label: the
// mount fails with that error and takes its volume away again.
TEST_F(MountTest, FailingLabelChangeFailsTheMountAndWithdrawsTheVolume) {
    // This test belongs to MountTest because the hook of LabelTest would give the letter a
    // directory in which the label could be kept.
    const auto container = directory_ / "renamed.cd";
    zel::Ref<CryptoDiskFileImpl> created = CreateDisk(container, u"secret"sv);
    CryptoDiskMeta meta = Access::Meta(*created);
    // The label has to differ from the file name "renamed", otherwise the mount would not try to
    // change it and could not fail there.
    meta.diskLabel = u"original";
    ASSERT_EQ(Access::UpdateOndiskMeta(*created, meta), zel::sOk);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    const RecordedEvent failed = MountToOutcome(*disk, u'L', u"secret"sv);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.result, zel::eNotReady);
    EXPECT_EQ(CapturedCount("Can't change label for \"L:\\\" to 'renamed'."), 1u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    // The label stage comes after the volume has been mounted, so a failure at that point has to
    // undo the mount and not merely report the error.
    EXPECT_FALSE(IsMountedAt(u'L'));
    // The disk mounts again once the label can be kept.
    meta.diskLabel.reset();
    ASSERT_EQ(Access::UpdateOndiskMeta(*created, meta), zel::sOk);
    ASSERT_EQ(MountToOutcome(*disk, u'L', u"secret"sv).kind, Kind::Finished);
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
