// The manager's computations and queries that need no mounted volume.
#include <filesystem>
#include <fstream>

#include "encryption/crypto_disk/result_codes.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

class ManagerQueriesTest : public ManagerTest {};

TEST_F(ManagerQueriesTest, SizeOverheadFollowsTheSizeBands) {
    // Declared with 64 bits so that the products in the table, above all that of the largest size,
    // are computed without being cut to an int.
    constexpr std::uint64_t mebibyte = 1 << 20;
    struct Case {
        std::uint64_t size;
        std::uint64_t overhead;
    };
    // Each overhead is a base for the size band plus a share of the size. The share is a
    // hundredth, rounded down, up to the 999 MiB row, so 10 MiB gives 10485760 / 100 = 104857; in
    // the rows from 1000 MiB on it is 50 MiB flat. Neighbouring rows pin the band edges: one byte
    // below 11 MiB the base is 6291456, at 11 MiB it is 11010048. In the upper bands the base is
    // (MiB - 400) / 200 + 32 MiB in whole numbers, which gives 34 for 999 and 35 for 1000.
    const Case cases[] = {
        {0, 6291456},
        {10 * mebibyte, 6291456 + 104857},
        {11 * mebibyte - 1, 6291456 + (11 * mebibyte - 1) / 100},
        {11 * mebibyte, 11010048 + 115343},
        {19 * mebibyte, 11010048 + 199229},
        {20 * mebibyte, 12 * mebibyte + 209715},
        {100 * mebibyte, 16 * mebibyte + 1048576},
        {400 * mebibyte, 32 * mebibyte + 4194304},
        {999 * mebibyte, 34 * mebibyte + 10475274},
        {1000 * mebibyte, 35 * mebibyte + 50 * mebibyte},
        {~std::uint64_t{0}, ((~std::uint64_t{0} / mebibyte - 400) / 200 + 32) * mebibyte + 50 * mebibyte},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.size);
        std::uint64_t overhead = 0;
        EXPECT_EQ(manager_->GetSizeOverhead(entry.size, &overhead), zel::sOk);
        EXPECT_EQ(overhead, entry.overhead);
    }
    EXPECT_EQ(manager_->GetSizeOverhead(0, nullptr), zel::eInvalidArgument);
}

TEST_F(ManagerQueriesTest, IsCryptoDiskTellsContainersFromOtherFiles) {
    const zel::string16_t disk = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(disk), zel::sOk);
    std::ofstream(directory_ / "notes.txt") << "not a container";

    EXPECT_EQ(manager_->IsCryptoDisk(disk), zel::sOk);
    EXPECT_EQ(NewManager()->IsCryptoDisk(disk), zel::sOk) << "an unregistered container is opened for the answer";
    // There are three kinds of answer: a readable file that is no container gives sFalse, which is
    // no error, while a missing file gives an error code. A caller has to compare with sOk and not
    // merely look for failure.
    EXPECT_EQ(manager_->IsCryptoDisk(PathOf("notes.txt")), zel::sFalse);
    EXPECT_EQ(manager_->IsCryptoDisk(PathOf("missing.cd")), zel::eFileNotFound);
}

TEST_F(ManagerQueriesTest, SettingsRoundTripThroughTheManager) {
    const zel::string16_t path = PathOf("vault.cd");
    CryptoDiskSettings created;
    // With all bytes equal, the id reads the same in the log text below whatever order its bytes
    // are printed in.
    created.id.fill(0x42);
    ASSERT_EQ(manager_->Create(path, diskSize, u"password"sv, created), zel::sOk);
    // The sOk from Create says only that the creation started. The settings can be read once its
    // outcome has come.
    ASSERT_EQ(NextOutcome(path, operation_type::Create)->result, zel::sOk);

    CryptoDiskSettings read;
    ASSERT_EQ(manager_->GetSettings(path, &read), zel::sOk);
    EXPECT_EQ(read.id, created.id);
    CryptoDiskSettings changed = read;
    changed.autoActivation = true;
    changed.lastMountDiskLetter = u'Q';
    ASSERT_EQ(manager_->SetSettings(path, changed), zel::sOk);
    // Read through a second manager, so the answer has to come from the container and cannot be
    // something the first manager remembered.
    EXPECT_EQ(NewManager()->GetSettings(path, &read), zel::sOk);
    EXPECT_EQ(read, changed);
    EXPECT_EQ(CapturedCount("Settings: auto=1, id={42424242-4242-4242-4242-424242424242}, lastLetter=Q"), 2u);
    EXPECT_EQ(manager_->GetSettings(PathOf("missing.cd"), &read), zel::eFileNotFound);
}

TEST_F(ManagerQueriesTest, VolumeQueriesAnswerNoWithoutAMountedDisk) {
    ASSERT_EQ(CreateDisk(PathOf("vault.cd")), zel::sOk);
    EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'M'), zel::sFalse);
    // Filled beforehand so that a failing query that cleared or overwrote its output would be
    // noticed.
    zel::string16_t path = u"unchanged";
    EXPECT_EQ(manager_->GetCryptoDiskPathByVolume(u'm', &path), zel::eNotFound);
    EXPECT_EQ(path, u"unchanged");
    EXPECT_EQ(manager_->IsMounted(PathOf("vault.cd")), zel::sFalse);
    EXPECT_EQ(manager_->IsMounted(PathOf("missing.cd")), zel::eFileNotFound);
}

TEST_F(ManagerQueriesTest, TheListenerInterfaceIsNotOffered) {
    zel::Ref<zel::IObject> listener;
    EXPECT_EQ(manager_->QueryInterface(ICryptoDiskManagerEvents::iid, listener.ReceiveVoid()),
              zel::eInterfaceNotSupported);
    zel::Ref<ICryptoDiskManager> facade;
    // The pointer is received untyped, so what comes back for id 0 has to be the
    // ICryptoDiskManager pointer itself. The comparison below would show a pointer to another base
    // of the same object.
    EXPECT_EQ(manager_->QueryInterface(0, facade.ReceiveVoid()), zel::sOk);
    EXPECT_EQ(facade.Get(), manager_.Get());
}

TEST_F(ManagerQueriesTest, MissingArgumentsAreRefused) {
    // A null pointer of length 0, which is a missing string and not just an empty one.
    const zel::ConstString16 none(nullptr, 0);
    EXPECT_EQ(manager_->Create(none, diskSize, u"password"sv, CryptoDiskSettings{}), zel::eInvalidArgument);
    // No vault.cd exists in this test, so eInvalidArgument instead of a file error also shows that
    // the missing argument decides the answer.
    EXPECT_EQ(manager_->Mount(PathOf("vault.cd"), none, u'M'), zel::eInvalidArgument);
    EXPECT_EQ(manager_->GetSettings(PathOf("vault.cd"), nullptr), zel::eInvalidArgument);
    EXPECT_EQ(manager_->GetCryptoDiskPathByVolume(u'M', nullptr), zel::eInvalidArgument);
}

// The release returns once the creation has ended: the container is complete
// (or rolled back) by then, whatever the outcome that follows says.
TEST_F(ManagerQueriesTest, ReleasingTheManagerWaitsForTheRunningCreation) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(manager_->Create(path, diskSize, u"password"sv, CryptoDiskSettings{}), zel::sOk);
    manager_.Reset();
    // Sampled right after the release and before the wait for the outcome. If the release did not
    // wait, the file could still appear or vanish afterwards and the two would disagree.
    const bool existedAtRelease = std::filesystem::exists(directory_ / "vault.cd");
    // A creation that already ended leaves nothing to shut down; one that was
    // still running is waited for, so the file is as its outcome says.
    const std::size_t shutdowns = CapturedCount("Shutdown of asynchronous task complete.");
    EXPECT_LE(shutdowns, 1u);
    const std::optional<Outcome> outcome = NextOutcome(path, operation_type::Create);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(existedAtRelease, outcome->kind == Outcome::Kind::Finished);
    // A cancelled creation must have been shut down, but the reverse is not claimed: one that was
    // asked to stop may still have finished.
    if (outcome->kind == Outcome::Kind::Cancelled) {
        EXPECT_EQ(shutdowns, 1u);
    }
    if (existedAtRelease) {
        EXPECT_EQ(NewManager()->IsCryptoDisk(path), zel::sOk);
    }
    // Checked last, when the manager is long gone: neither the release nor the ended creation may
    // publish a second outcome.
    EXPECT_EQ(events_.Outcomes().size(), 1u);
}

}  // namespace
}  // namespace manager_test
