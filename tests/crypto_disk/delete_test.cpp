// Deleting a disk's container file: only with its password, never while it
// is mounted, and by cancelling a creation that is still running.
#include "disk_operations_test_support.h"
#include "encryption/crypto_disk/result_codes.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;
using Kind = RecordedEvent::Kind;

// The tests judge a deletion from several sides: what Delete returns at once, the outcome event
// that follows, the state of the disk object and whether the file is still there. An accepted
// request returns before its work is done, so success or failure of the work itself shows only in
// the event.
class DeleteTest : public DiskOperationsTest {
protected:
    // Yields the recorded outcome event instead of Delete's return value. It suits deletions that
    // run to an outcome; a call that is answered on the spot, such as a second Delete of a deleted
    // disk, is made directly in the tests.
    RecordedEvent DeleteToOutcome(CryptoDiskFileImpl& disk, std::u16string_view password) {
        return RunToOutcome([&] { return disk.Delete(zel::ConstString16(password)); });
    }
};

TEST_F(DeleteTest, RightPasswordRemovesTheFileOnce) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"secret"sv);
    // The object that CreateDisk returns is dropped, so the deletion runs on a new one that knows
    // the disk only through its file.
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    const RecordedEvent deleted = DeleteToOutcome(*disk, u"secret"sv);
    EXPECT_EQ(deleted.kind, Kind::Finished);
    EXPECT_EQ(deleted.operation, operation_type::Delete);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Deleted);
    EXPECT_FALSE(std::filesystem::exists(container));
    EXPECT_FALSE(Access::HasCryptoDisk(*disk));

    // Taken after the first deletion has reported, so an event from the second Delete would raise
    // the count. That call passes a password that was never set and still gets sOk: the Deleted
    // state answers before any password matters.
    const std::size_t before = OutcomeCount();
    EXPECT_EQ(disk->Delete(zel::ConstString16(u"anything"sv)), zel::sOk);
    EXPECT_EQ(CapturedCount(") is already in state 'crypto_disk_state::Deleted'."), 1u);
    EXPECT_EQ(OutcomeCount(), before);
    EXPECT_EQ(disk->Mount(u'D', zel::ConstString16(u"secret"sv)), zel::eInvalidState);
}

TEST_F(DeleteTest, WrongPasswordKeepsTheFileAndCountsTheAttempt) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(6);
    CreateDisk(container, u"secret"sv, settings);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    const RecordedEvent refused = DeleteToOutcome(*disk, u"guess"sv);
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_EQ(refused.result, eWrongPassword);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_TRUE(std::filesystem::exists(container));
    EXPECT_EQ(StoredWrongCount(settings.id), 1u);

    // Ten recorded attempts lock the disk. The right password is then refused with eDiskLocked,
    // and the count staying at 10 shows that a refused try neither adds to the record nor clears
    // it.
    PlantWrongPasswords(settings.id, 10, std::chrono::minutes(1));
    EXPECT_EQ(DeleteToOutcome(*disk, u"secret"sv).result, eDiskLocked);
    EXPECT_TRUE(std::filesystem::exists(container));
    EXPECT_EQ(StoredWrongCount(settings.id), 10u);
}

TEST_F(DeleteTest, MountedDiskIsRefused) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"secret"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    ASSERT_EQ(MountToOutcome(*disk, u'D', u"secret"sv).kind, Kind::Finished);

    // The refusal is the return value itself, and the right password does not change it.
    EXPECT_EQ(disk->Delete(zel::ConstString16(u"secret"sv)), eNotIdle);
    EXPECT_EQ(CapturedCount("Expecting only Created state, whereas the actual state is "
                            "'crypto_disk_state::Mounted'."),
              1u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    // The refused call must leave the contexts of the mounted disk in place; the Unmount below
    // then still finishes.
    EXPECT_TRUE(Access::HasContexts(*disk));
    EXPECT_TRUE(std::filesystem::exists(container));
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
}

// Whichever way the race between the creation and its cancellation goes, no
// container is left behind and Delete answers 0.
TEST_F(DeleteTest, DeleteWhileCreatingCancelsTheCreation) {
    // Four rounds give the race several chances to go either way. Each has its own file name,
    // vault0.cd to vault3.cd, so OutcomesFor finds the events of that round alone.
    for (int round = 0; round < 4; ++round) {
        const auto container = directory_ / ("vault" + std::to_string(round) + ".cd");
        zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
        const std::size_t before = OutcomeCount();
        ASSERT_EQ(disk->InitNew(DrivePath(container), 1 << 20, zel::ConstString16(u"secret"sv), {}), zel::sOk);
        EXPECT_EQ(disk->Delete(zel::ConstString16(u"secret"sv)), zel::sOk);
        // Read before waiting for any event: when the creation was cancelled, the object must
        // already be NotCreated by the time Delete returns.
        const crypto_disk_state after = StateOf(*disk);
        ASSERT_TRUE(events_.WaitForOutcomes(before + 1));
        const RecordedEvent creation = events_.OutcomesFor(DrivePath(container)).front();
        EXPECT_EQ(creation.operation, operation_type::Create);
        if (creation.kind == Kind::Cancelled) {
            EXPECT_EQ(after, crypto_disk_state::NotCreated);
        } else {
            EXPECT_EQ(creation.kind, Kind::Finished);
            // The creation won the race, so two events are due, its own first and then the
            // deletion's, and the file is removed by an ordinary deletion.
            ASSERT_TRUE(events_.WaitForOutcomes(before + 2));
            EXPECT_EQ(events_.OutcomesFor(DrivePath(container)).back().kind, Kind::Finished);
            EXPECT_EQ(StateOf(*disk), crypto_disk_state::Deleted);
        }
        EXPECT_FALSE(std::filesystem::exists(container));
    }
    // One message a round, whichever side won.
    EXPECT_EQ(CapturedCount("Attempting to cancel the create operation on disk "), 4u);
}

TEST_F(DeleteTest, ObjectWithoutContainerHasNothingToDelete) {
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    EXPECT_EQ(disk->Delete(zel::ConstString16(u"secret"sv)), zel::sOk);
    // With no creation running, Delete still traces a cancelled creation and returns sOk, but no
    // outcome event follows.
    EXPECT_EQ(CapturedCount("Create operation cancelled."), 1u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::NotCreated);
    EXPECT_EQ(OutcomeCount(), 0u);
}

TEST_F(DeleteTest, FileThatCannotBeRemovedFailsTheDeletion) {
    FileSystemDecorator& fileSystem = DecorateFileSystem();
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"secret"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    // Set only after the disk has been created and opened, so the deletion is the step that meets
    // the failure.
    fileSystem.deleteFile = [](const zel::string16_t&) { return zel::eAccessDenied; };

    const RecordedEvent failed = DeleteToOutcome(*disk, u"secret"sv);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.result, zel::eAccessDenied);
    EXPECT_EQ(CapturedCount("failed to remove crypto disk file: '"), 1u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_TRUE(std::filesystem::exists(container));

    // The failed deletion went back to Created, so the same object can try again with the same
    // password once the file system lets it.
    fileSystem.deleteFile = nullptr;
    EXPECT_EQ(DeleteToOutcome(*disk, u"secret"sv).kind, Kind::Finished);
    EXPECT_FALSE(std::filesystem::exists(container));
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
