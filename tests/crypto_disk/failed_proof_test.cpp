// What a password that was not proven leaves in a disk object that lives on
// (as the manager keeps a registered one): the object answers queries as an
// unopened one does, keeps no password, and tries none again.
#include "disk_operations_test_support.h"
#include "encryption/crypto_disk/result_codes.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;
using Kind = RecordedEvent::Kind;

class FailedProofTest : public DiskOperationsTest {};

struct Attempt {
    const char* name;
    std::function<zel::result_t(CryptoDiskFileImpl&, std::u16string_view password)> start;
};

const Attempt attempts[] = {
    {"passwd",
     [](CryptoDiskFileImpl& disk, std::u16string_view password) {
         return disk.ChangePassword(zel::ConstString16(password), zel::ConstString16(u"next"sv));
     }},
    {"delete",
     [](CryptoDiskFileImpl& disk, std::u16string_view password) {
         return disk.Delete(zel::ConstString16(password));
     }},
    {"mount",
     [](CryptoDiskFileImpl& disk, std::u16string_view password) {
         return disk.Mount(u'S', zel::ConstString16(password));
     }},
};

// The object's queries after the failure, and the wrong-password record they leave.
void ExpectQueriesAnswer(CryptoDiskFileImpl& disk, const CryptoDiskSettings& settings) {
    EXPECT_FALSE(Access::HasPassword(disk));
    CryptoDiskSettings read;
    EXPECT_EQ(disk.GetSettings(&read), zel::sOk);
    EXPECT_EQ(read, settings);
    driver::CryptoDiskStatus status;
    EXPECT_EQ(disk.GetStatus(&status), zel::sOk);
    EXPECT_FALSE(status.isMounted);
    crypto_disk_state state{};
    EXPECT_EQ(disk.GetState(&state), zel::sOk);
    EXPECT_EQ(state, crypto_disk_state::Created);
}

TEST_F(FailedProofTest, AWrongPasswordIsNeitherKeptNorTriedAgainByQueries) {
    unsigned char id = 20;
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        const auto container = directory_ / (std::string(attempt.name) + ".cd");
        const CryptoDiskSettings settings = SettingsWithId(++id, u'K');
        CreateDisk(container, u"secret"sv, settings);
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);

        const RecordedEvent refused = RunToOutcome([&] { return attempt.start(*disk, u"guess"sv); });
        EXPECT_EQ(refused.kind, Kind::Failed);
        EXPECT_EQ(refused.result, eWrongPassword);
        // Another wrong password in between: trying "guess" again would count it twice.
        zel::Ref<CryptoDiskFileImpl> other = OpenDisk(container);
        EXPECT_EQ(MountToOutcome(*other, u'S', u"other guess"sv).result, eWrongPassword);
        ASSERT_EQ(StoredWrongCount(settings.id), 2u);

        ExpectQueriesAnswer(*disk, settings);
        EXPECT_EQ(StoredWrongCount(settings.id), 2u) << "a query tried the wrong password again";
        EXPECT_TRUE(std::filesystem::exists(container));

        const RecordedEvent changed = RunToOutcome([&] {
            return disk->ChangePassword(zel::ConstString16(u"secret"sv), zel::ConstString16(u"new"sv));
        });
        EXPECT_EQ(changed.kind, Kind::Finished) << "the right password still works on the same object";
        EXPECT_EQ(StoredWrongCount(settings.id), 0u);
    }
}

// A refusal for a locked disk must not leave the password for a query to
// prove, which would clear the lock.
TEST_F(FailedProofTest, ALockedRefusalLeavesTheLockToQueries) {
    unsigned char id = 40;
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        const auto container = directory_ / (std::string(attempt.name) + ".cd");
        const CryptoDiskSettings settings = SettingsWithId(++id);
        CreateDisk(container, u"secret"sv, settings);
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
        PlantWrongPasswords(settings.id, 10, std::chrono::minutes(1));

        EXPECT_EQ(RunToOutcome([&] { return attempt.start(*disk, u"secret"sv); }).result, eDiskLocked);
        ExpectQueriesAnswer(*disk, settings);
        EXPECT_EQ(StoredWrongCount(settings.id), 10u) << "a query proved the password and cleared the lock";
        EXPECT_TRUE(std::filesystem::exists(container));
    }
}

// While an operation waits to prove its password, queries open the container
// without using the password and leave it for the operation to prove.
TEST_F(FailedProofTest, AQueryDuringAnOperationLeavesItsPasswordAlone) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(60);
    CreateDisk(container, u"secret"sv, settings);
    for (const std::u16string_view password : {u"guess"sv, u"secret"sv}) {
        SCOPED_TRACE(std::string(password.begin(), password.end()));
        const std::uint32_t wrongBefore = StoredWrongCount(settings.id);
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
        Access::StorePassword(*disk, password);
        Access::SetState(*disk, crypto_disk_state::Mounting);
        CryptoDiskSettings read;
        EXPECT_EQ(disk->GetSettings(&read), zel::sOk);
        driver::CryptoDiskStatus status;
        EXPECT_EQ(disk->GetStatus(&status), zel::sOk);
        EXPECT_EQ(read, settings);
        EXPECT_TRUE(Access::HasPassword(*disk));
        EXPECT_FALSE(Access::HasContexts(*disk)) << "a query proved the password";
        EXPECT_EQ(StoredWrongCount(settings.id), wrongBefore) << "a query tried the password";

        const bool right = password == u"secret"sv;
        EXPECT_EQ(Access::EnsureDiskObjectsInitialized(*disk, true), right ? zel::sOk : eWrongPassword);
        EXPECT_EQ(Access::HasContexts(*disk), right);
        EXPECT_EQ(StoredWrongCount(settings.id), right ? 0u : wrongBefore + 1);
        Access::SetState(*disk, crypto_disk_state::Created);
    }
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
