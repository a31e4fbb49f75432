// Changing a disk's password: the disk key is wrapped anew, the volume's
// contents stay as they were.
#include "disk_operations_test_support.h"
#include "encryption/crypto_disk/result_codes.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;
using Kind = RecordedEvent::Kind;

// The helpers below read the container through newly opened objects, so the tests compare what is
// stored and not what the object under test remembers.
class PasswordTest : public DiskOperationsTest {
protected:
    RecordedEvent ChangeToOutcome(CryptoDiskFileImpl& disk, std::u16string_view oldPassword,
                                  std::u16string_view newPassword) {
        return RunToOutcome([&] {
            return disk.ChangePassword(zel::ConstString16(oldPassword), zel::ConstString16(newPassword));
        });
    }

    // The meta information as the container holds it.
    CryptoDiskMeta StoredMeta(const std::filesystem::path& file) {
        // The meta information has to be loaded from the container before it can be returned.
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(file);
        EXPECT_EQ(Access::EnsureDiskObjectsInitialized(*disk, false), zel::sOk);
        return Access::Meta(*disk);
    }

    // The disk key that `password` unwraps from the container, empty when it
    // unwraps none.
    zel::ByteVector KeyFor(const std::filesystem::path& file, std::u16string_view password) {
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(file);
        Access::StorePassword(*disk, password);
        // Empty stands for failure, so callers must also check that a key is not empty: two failed
        // calls would compare as equal.
        if (Access::OpenWithStoredPassword(*disk) != zel::sOk) return {};
        return Access::ExportContentKey(*disk);
    }
};

// Each byte is seed + index * 7 + index / 251, cut to eight bits. With seed 1, index 0 gives 1 and
// index 1 gives 8. Index 256 gives 1 + 1792 + 1 = 1794, which is 2 and not 1 again: the last term
// keeps the pattern from repeating every 256 bytes, so misplaced data is noticed.
zel::ByteVector Pattern(std::size_t size, unsigned char seed) {
    zel::ByteVector bytes(size);
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<unsigned char>(seed + index * 7 + index / 251);
    return bytes;
}

// Writes data under the first password, changes the password and reads the data back under the
// second. Between the two the disk key must stay the same, as the contents are not encrypted anew.
TEST_F(PasswordTest, NewPasswordReadsTheSameContentsAndTheOldOneFails) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(4, u'G');
    CreateDisk(container, u"first"sv, settings);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    const zel::ByteVector key = KeyFor(container, u"first"sv);
    ASSERT_FALSE(key.empty());

    const zel::ByteVector head = Pattern(4096, 1);
    const zel::ByteVector middle = Pattern(1000, 99);
    ASSERT_EQ(MountToOutcome(*disk, u'S', u"first"sv).kind, Kind::Finished);
    {
        // The inner block releases the volume before the unmount, because an ordinary unmount is
        // refused while a volume is open.
        zel::Ref<driver::IVolume> volume = OpenVolume(u'S');
        ASSERT_TRUE(volume);
        ASSERT_EQ(volume->Write(0, zel::ConstByteRange(head)), zel::sOk);
        // 300001 is 585 * 512 + 481, so this write starts within a 512-byte sector, and after 1000
        // bytes it also ends within one. The write at 0 covers whole sectors.
        ASSERT_EQ(volume->Write(300'001, zel::ConstByteRange(middle)), zel::sOk);
        ASSERT_EQ(volume->Flush(), zel::sOk);
    }
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
    // Taken after the unmount, since mounting stores the drive letter in the settings and would
    // otherwise show up as a difference.
    const CryptoDiskMeta before = StoredMeta(container);

    const RecordedEvent changed = ChangeToOutcome(*disk, u"first"sv, u"second"sv);
    EXPECT_EQ(changed.kind, Kind::Finished);
    EXPECT_EQ(changed.operation, operation_type::ChangePassword);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    // After the change the object stays open with its contexts, and they hold the same disk key as
    // before.
    EXPECT_TRUE(Access::HasContexts(*disk));
    EXPECT_EQ(Access::ExportContentKey(*disk), key);

    // Only the salt and the wrapped key change.
    const CryptoDiskMeta after = StoredMeta(container);
    EXPECT_EQ(after.salt.size(), 64u);
    EXPECT_NE(after.salt, before.salt);
    EXPECT_NE(after.encryptedKey, before.encryptedKey);
    EXPECT_EQ(after.settings, before.settings);
    EXPECT_EQ(after.diskLabel, before.diskLabel);
    EXPECT_EQ(after.magic, before.magic);
    // The new password unwraps the old key from the container, which is what keeps the existing
    // contents readable.
    EXPECT_EQ(KeyFor(container, u"second"sv), key);

    const RecordedEvent old = MountToOutcome(*disk, u'S', u"first"sv);
    EXPECT_EQ(old.kind, Kind::Failed);
    EXPECT_EQ(old.result, eWrongPassword);
    ASSERT_EQ(MountToOutcome(*disk, u'S', u"second"sv).kind, Kind::Finished);
    {
        zel::Ref<driver::IVolume> volume = OpenVolume(u'S');
        ASSERT_TRUE(volume);
        zel::ByteVector readHead(head.size());
        zel::ByteVector readMiddle(middle.size());
        ASSERT_EQ(volume->Read(0, readHead.data(), readHead.size()), zel::sOk);
        ASSERT_EQ(volume->Read(300'001, readMiddle.data(), readMiddle.size()), zel::sOk);
        EXPECT_EQ(readHead, head);
        EXPECT_EQ(readMiddle, middle);
    }
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
}

// The same password must not lead to the same stored bytes: a new salt is drawn for each change,
// and with it the wrapped key differs.
TEST_F(PasswordTest, ChangingToTheSamePasswordTwiceGivesNewSaltAndWrapping) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"first"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    ASSERT_EQ(ChangeToOutcome(*disk, u"first"sv, u"same"sv).kind, Kind::Finished);
    const CryptoDiskMeta once = StoredMeta(container);
    ASSERT_EQ(ChangeToOutcome(*disk, u"same"sv, u"same"sv).kind, Kind::Finished);
    const CryptoDiskMeta twice = StoredMeta(container);
    EXPECT_NE(twice.salt, once.salt);
    EXPECT_NE(twice.encryptedKey, once.encryptedKey);
    EXPECT_EQ(KeyFor(container, u"same"sv), KeyFor(container, u"same"sv));
    // The comparison above would also hold for two empty results, so the key has to be shown to
    // exist.
    EXPECT_FALSE(KeyFor(container, u"same"sv).empty());

    // An empty new password is a password like any other.
    ASSERT_EQ(ChangeToOutcome(*disk, u"same"sv, u""sv).kind, Kind::Finished);
    EXPECT_FALSE(KeyFor(container, u""sv).empty());
    EXPECT_EQ(MountToOutcome(*disk, u'S', u"same"sv).result, eWrongPassword);
}

// The old password is checked under the same rules as for a mount: a wrong one is counted, and ten
// on record lock the disk. In both cases the stored meta information must stay exactly as it was.
TEST_F(PasswordTest, WrongOrLockedOldPasswordChangesNothing) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(5);
    CreateDisk(container, u"first"sv, settings);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    const CryptoDiskMeta before = StoredMeta(container);

    const RecordedEvent wrong = ChangeToOutcome(*disk, u"guess"sv, u"second"sv);
    EXPECT_EQ(wrong.kind, Kind::Failed);
    EXPECT_EQ(wrong.operation, operation_type::ChangePassword);
    EXPECT_EQ(wrong.result, eWrongPassword);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    EXPECT_EQ(StoredWrongCount(settings.id), 1u);
    EXPECT_EQ(StoredMeta(container), before);

    // The record is one minute old, so the lock is in force and even the right old password is
    // refused.
    PlantWrongPasswords(settings.id, 10, std::chrono::minutes(1));
    const RecordedEvent locked = ChangeToOutcome(*disk, u"first"sv, u"second"sv);
    EXPECT_EQ(locked.result, eDiskLocked);
    EXPECT_EQ(StoredWrongCount(settings.id), 10u);
    EXPECT_EQ(StoredMeta(container), before);
    // KeyFor opens the container through the test access and gets its key in spite of the lock,
    // which shows that the first password is still the valid one.
    EXPECT_FALSE(KeyFor(container, u"first"sv).empty());
}

// The state check comes before any work: the refusal is returned directly, publishes no event and
// leaves the mounted disk with its contexts.
TEST_F(PasswordTest, OnlyACreatedDiskChangesItsPassword) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"first"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    ASSERT_EQ(MountToOutcome(*disk, u'S', u"first"sv).kind, Kind::Finished);
    const std::size_t before = OutcomeCount();
    EXPECT_EQ(disk->ChangePassword(zel::ConstString16(u"first"sv), zel::ConstString16(u"second"sv)), eNotIdle);
    EXPECT_EQ(CapturedCount("Expecting only Created state, whereas the actual state is "
                            "'crypto_disk_state::Mounted'."),
              1u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Mounted);
    EXPECT_TRUE(Access::HasContexts(*disk));
    EXPECT_EQ(OutcomeCount(), before);
    ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
    // The first password still unwraps a key, so the refused call has not touched the container's
    // wrapping.
    EXPECT_FALSE(KeyFor(container, u"first"sv).empty());
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
