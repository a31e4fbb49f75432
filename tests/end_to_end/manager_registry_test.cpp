// Which spellings of a path reach the same disk: the manager's registry seen
// through Create, Unmount and Rename.
#include <filesystem>

#include "encryption/crypto_disk/result_codes.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

class ManagerRegistryTest : public ManagerTest {};

TEST_F(ManagerRegistryTest, CreateIsRefusedForEverySpellingOfARegisteredPath) {
    std::filesystem::create_directories(directory_ / "disks" / "inner");
    std::filesystem::create_directory_symlink(directory_ / "disks", directory_ / "link");
    const zel::string16_t path = PathOf("disks/a.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);

    zel::string16_t forwardSlashes = path;
    std::replace(forwardSlashes.begin(), forwardSlashes.end(), u'\\', u'/');
    const zel::string16_t spellings[] = {
        path,
        PathOf("disks") + u"\\.\\a.cd",
        PathOf("disks") + u"\\inner\\..\\a.cd",
        PathOf("disks") + u"\\\\a.cd",
        forwardSlashes,
        PathOf("link") + u"\\a.cd",
        PathOf("link") + u"\\inner\\..\\a.cd",
    };
    for (const zel::string16_t& spelling : spellings) {
        SCOPED_TRACE(Narrow(spelling));
        EXPECT_EQ(manager_->Create(spelling, diskSize, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_ / "disks"),
                            std::filesystem::directory_iterator()),
              2) << "a refused creation must not touch the file system";
}

TEST_F(ManagerRegistryTest, FileNamesAreCaseSensitive) {
    ASSERT_EQ(CreateDisk(PathOf("vault.cd")), zel::sOk);
    EXPECT_EQ(CreateDisk(PathOf("VAULT.CD")), zel::sOk);
    EXPECT_EQ(manager_->Create(PathOf("VAULT.CD"), diskSize, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists);
}

TEST_F(ManagerRegistryTest, FailedCreationLeavesThePathFreeForTheNextOne) {
    const zel::string16_t path = PathOf("later/vault.cd");
    EXPECT_EQ(CreateDisk(path), zel::ePathNotFound);
    std::filesystem::create_directory(directory_ / "later");
    EXPECT_EQ(CreateDisk(path), zel::sOk);
    EXPECT_EQ(manager_->IsCryptoDisk(path), zel::sOk);
}

TEST_F(ManagerRegistryTest, CancelledCreationLeavesThePathFreeForTheNextOne) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(manager_->Create(path, diskSize, u"password"sv, CryptoDiskSettings{}), zel::sOk);
    const zel::result_t deleting = manager_->Delete(path, u"password"sv);
    if (deleting == zel::eNotImplemented) GTEST_SKIP() << "deleting a disk object is not built yet";
    ASSERT_EQ(deleting, zel::sOk) << Hex(deleting);
    const std::optional<Outcome> created = NextOutcome(path, operation_type::Create);
    ASSERT_TRUE(created);
    if (created->kind != Outcome::Kind::Cancelled) GTEST_SKIP() << "the creation ended before the deletion reached it";
    EXPECT_EQ(manager_->Create(path, diskSize, u"password"sv, CryptoDiskSettings{}), zel::sOk);
    NextOutcome(path, operation_type::Create);
}

TEST_F(ManagerRegistryTest, UnmountNeedsARegisteredDisk) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    const zel::Ref<ICryptoDiskManager> other = NewManager();
    EXPECT_EQ(other->Unmount(path), eNotMounted);
    EXPECT_EQ(other->ForceUnmount(path), eNotMounted);
    EXPECT_EQ(manager_->Unmount(PathOf("missing.cd")), eNotMounted);
}

TEST_F(ManagerRegistryTest, RenameMovesAnIdleDiskAndRefusesToReplace) {
    const zel::string16_t path = PathOf("vault.cd");
    const zel::string16_t target = PathOf("taken.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    ASSERT_EQ(CreateDisk(target), zel::sOk);

    EXPECT_EQ(manager_->Rename(path, target), zel::eAlreadyExists);
    EXPECT_EQ(manager_->Create(path, diskSize, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists)
        << "a refused rename leaves the disk registered";
    EXPECT_EQ(manager_->Rename(PathOf("missing.cd"), PathOf("new.cd")), zel::eFileNotFound);

    const zel::string16_t renamed = PathOf("renamed.cd");
    ASSERT_EQ(manager_->Rename(path, renamed), zel::sOk);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "vault.cd"));
    EXPECT_EQ(manager_->IsCryptoDisk(renamed), zel::sOk);
    EXPECT_EQ(manager_->IsCryptoDisk(path), zel::eFileNotFound);
    CryptoDiskSettings settings;
    EXPECT_EQ(manager_->GetSettings(renamed, &settings), zel::sOk);
}

}  // namespace
}  // namespace manager_test
