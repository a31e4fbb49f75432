// Settings stored in the container's meta information, the status of a disk,
// and adopting a disk that the warden reports mounted.
#include "disk_test_support.h"
#include "encryption/crypto_disk/result_codes.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;

// Exercises how a disk object reads, writes and keeps its meta information, and how it takes over
// a driver disk that is already mounted. Stored values are checked through a second object opened
// on the same container, which shows what was written and not just what the first object
// remembers. The access helper looks at internal state that the public calls don't show, and
// captured trace text tells apart paths that return the same code.
class DiskSettingsTest : public DiskTest {
protected:
    crypto_disk_state StateOf(CryptoDiskFileImpl& disk) {
        crypto_disk_state state{};
        EXPECT_EQ(disk.GetState(&state), zel::sOk);
        return state;
    }
};

TEST_F(DiskSettingsTest, SettingsRoundTripThroughTheContainer) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"password"sv, SettingsWithId(1));
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

    CryptoDiskSettings changed = SettingsWithId(9, u'K');
    changed.autoActivation = true;
    ASSERT_EQ(disk->SetSettings(changed), zel::sOk);
    CryptoDiskSettings read;
    // Read through a fresh object, so the values must come from the container and not from the
    // memory of the disk that set them.
    ASSERT_EQ(OpenDisk(container)->GetSettings(&read), zel::sOk);
    EXPECT_EQ(read, changed);

    // The rest of the meta information is untouched.
    const CryptoDiskMeta before = Access::Meta(*disk);
    // The second round covers the other shape of the settings, with no drive letter and activation
    // off, and must clear what the first round stored.
    changed.lastMountDiskLetter.reset();
    changed.autoActivation = false;
    ASSERT_EQ(disk->SetSettings(changed), zel::sOk);
    zel::Ref<CryptoDiskFileImpl> reopened = OpenDisk(container);
    ASSERT_EQ(reopened->GetSettings(&read), zel::sOk);
    EXPECT_EQ(read, changed);
    EXPECT_EQ(Access::Meta(*reopened).salt, before.salt);
    EXPECT_EQ(Access::Meta(*reopened).encryptedKey, before.encryptedKey);
}

TEST_F(DiskSettingsTest, MetaIsKeptWhenThereIsNoContainerToWriteTo) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"password"sv, SettingsWithId(2));
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    CryptoDiskMeta changed;
    changed.settings = SettingsWithId(7);
    // The update answers sOk although nothing is written, so the trace line is the only sign that
    // the save was skipped.
    EXPECT_EQ(Access::UpdateOndiskMeta(*disk, changed), zel::sOk);
    EXPECT_EQ(CapturedCount("Can't save meta info. CryptoDisk released."), 1u);
    // The object's own meta stays at its default too; the settings read next still have id 2 from
    // the container, not the 7 passed in.
    EXPECT_EQ(Access::Meta(*disk), CryptoDiskMeta());
    CryptoDiskSettings read;
    ASSERT_EQ(disk->GetSettings(&read), zel::sOk);
    EXPECT_EQ(read, SettingsWithId(2));
}

TEST_F(DiskSettingsTest, MetaThatTheContainerRefusesLeavesTheKnownMeta) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"password"sv, SettingsWithId(5));
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    CryptoDiskSettings read;
    // Reading the settings first makes the disk load its meta, so the update below reaches the
    // container instead of being skipped as in the previous test.
    ASSERT_EQ(disk->GetSettings(&read), zel::sOk);
    const CryptoDiskMeta before = Access::Meta(*disk);

    CryptoDiskMeta oversized = before;
    // 65,536 UTF-16 characters take 128 KiB, more than the container accepts as meta information.
    oversized.diskLabel = zel::string16_t(64 * 1024, u'L');
    EXPECT_EQ(Access::UpdateOndiskMeta(*disk, oversized), zel::eInvalidSize);
    EXPECT_EQ(CapturedCount("ICryptoDisk::SetMetaInfo() failed."), 1u);
    // The known meta may change only after the container took the new one; otherwise the object
    // and the container would disagree.
    EXPECT_EQ(Access::Meta(*disk), before);
    ASSERT_EQ(OpenDisk(container)->GetSettings(&read), zel::sOk);
    EXPECT_EQ(read, SettingsWithId(5));
}

TEST_F(DiskSettingsTest, MountedDiskIsAdoptedWithItsStatus) {
    const auto container = directory_ / "vault.cd";
    zel::Ref<CryptoDiskFileImpl> created = CreateDisk(container, u"password"sv, SettingsWithId(3, u'M'));
    const zel::Ref<driver::ICryptoDisk> driverDisk = Access::CryptoDisk(*created);
    ASSERT_TRUE(driverDisk);

    zel::Ref<CryptoDiskFileImpl> unmounted = NewDisk();
    // Adoption demands a mounted disk. The checks after it show that a refusal leaves the object
    // as new: no state, driver disk, meta or path.
    EXPECT_EQ(unmounted->InitByCryptoDisk(driverDisk.Get()), eNotMounted);
    EXPECT_EQ(CapturedCount("Expecting the crypto disk mounted by its status."), 1u);
    EXPECT_EQ(StateOf(*unmounted), crypto_disk_state::NotCreated);
    EXPECT_FALSE(Access::HasCryptoDisk(*unmounted));
    EXPECT_EQ(Access::Meta(*unmounted), CryptoDiskMeta());
    zel::string16_t path;
    EXPECT_EQ(unmounted->GetPath(&path), zel::eNotInitialized);
    driver::CryptoDiskStatus status;
    ASSERT_EQ(created->GetStatus(&status), zel::sOk);
    EXPECT_FALSE(status.isMounted);

    const zel::ByteVector key = Access::ExportContentKey(*created);
    // Mounted straight through the driver with the exported key, so no disk object has run a mount
    // operation before the adoption.
    ASSERT_EQ(driverDisk->Mount(u"R:\\", zel::ConstByteRange(key)), zel::sOk);
    zel::Ref<CryptoDiskFileImpl> adopted = NewDisk();
    ASSERT_EQ(adopted->InitByCryptoDisk(driverDisk.Get()), zel::sOk);
    EXPECT_EQ(StateOf(*adopted), crypto_disk_state::Mounted);
    ASSERT_EQ(adopted->GetPath(&path), zel::sOk);
    EXPECT_EQ(path, DrivePath(container));
    // Cleared so that the checks below can't pass on values left from the earlier query.
    status = {};
    ASSERT_EQ(adopted->GetStatus(&status), zel::sOk);
    EXPECT_TRUE(status.isMounted);
    EXPECT_EQ(status.currentDiskLetter, u"R:\\");
    CryptoDiskSettings settings;
    ASSERT_EQ(adopted->GetSettings(&settings), zel::sOk);
    EXPECT_EQ(settings, SettingsWithId(3, u'M'));
    // Adoption receives only the driver disk, so the object has neither contexts nor a password,
    // though it reports Mounted.
    EXPECT_FALSE(Access::HasContexts(*adopted));
    EXPECT_FALSE(Access::HasPassword(*adopted));

    // Settings change only while created and not mounted; nothing is written.
    EXPECT_EQ(adopted->SetSettings(SettingsWithId(4)), eNotIdle);
    ASSERT_EQ(OpenDisk(container)->GetSettings(&settings), zel::sOk);
    EXPECT_EQ(settings, SettingsWithId(3, u'M'));
    // The mount was made directly on the driver, so the test ends it there too; any non-negative
    // code counts as success.
    EXPECT_GE(driverDisk->Unmount(true), 0);
}

TEST_F(DiskSettingsTest, ShutdownWithoutOperationOnlyTraces) {
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    EXPECT_EQ(disk->Shutdown(), zel::sOk);
    // Shutdown still reports completion with result 0, but the message about stopping a task must
    // be absent because none was started.
    EXPECT_EQ(CapturedCount("Completed. result=0x00000000"), 1u);
    EXPECT_EQ(CapturedCount("Initiating shutdown of asynchronous task."), 0u);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
