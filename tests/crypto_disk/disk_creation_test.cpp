// Creating crypto disks through the real crypto service and warden, and
// opening them again with the right, a wrong or a locked password.
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "convert_test_fakes.h"
#include "disk_test_support.h"
#include "encryption/common/crypto_disk_state_store.h"
#include "encryption/common/serialize_to_blob.h"
#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "encryption/crypto_disk/result_codes.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;
using Kind = RecordedEvent::Kind;

// The tests separate two stages. InitNew and InitExisting check the request and the path at once,
// while the container's content is read, and the password tried, only when an operation needs
// them. Wrong passwords are recorded by the state service under the disk's id, not in the disk
// object, which is why the tests can open a new object for each attempt and still reach the lock.
class DiskCreationTest : public DiskTest {
protected:
    crypto_disk_state StateOf(CryptoDiskFileImpl& disk) {
        crypto_disk_state state{};
        EXPECT_EQ(disk.GetState(&state), zel::sOk);
        return state;
    }
    // Opens `file` with `password` as the operations that need the password do.
    zel::result_t OpenWithPassword(const std::filesystem::path& file, std::u16string_view password,
                                   zel::Ref<CryptoDiskFileImpl>* opened = nullptr) {
        // Each call opens a new object, so nothing an earlier attempt left in memory can help or
        // spoil this one. The password has to be stored before the initialization that uses it.
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(file);
        Access::StorePassword(*disk, password);
        const zel::result_t result = Access::EnsureDiskObjectsInitialized(*disk, true);
        // Handed out after a failure too, so that a test can check what a refused opening left in
        // the object.
        if (opened) *opened = disk;
        return result;
    }
    // Asks the service by id, so the answer holds across all disk objects that were opened for the
    // container.
    bool IsLocked(const DiskId& id) { return zel::GetService<ICryptoDiskState>(Locator())->IsLocked(id); }
};

TEST_F(DiskCreationTest, SizeMustBeAPositiveMultipleOf512) {
    struct Case {
        std::uint64_t size;
        zel::result_t result;
    };
    // The values sit around the rule: 0 is a multiple of 512 but not positive, 511 and 513 miss
    // 512 by one on either side, 1000 leaves a remainder of 488, and 1 << 20 is 2048 times 512.
    const Case cases[] = {{0, zel::eInvalidSize},    {511, zel::eInvalidSize}, {513, zel::eInvalidSize},
                          {1000, zel::eInvalidSize}, {512, zel::sOk},          {1 << 20, zel::sOk}};
    std::size_t started = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.size);
        zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
        const zel::string16_t path = DrivePath(directory_ / ("size-" + std::to_string(entry.size) + ".cd"));
        GetHost().Trace().ClearCaptured();
        EXPECT_EQ(disk->InitNew(path, entry.size, u"password"sv, SettingsWithId(1)), entry.result);
        if (zel::Failed(entry.result)) {
            EXPECT_EQ(StateOf(*disk), crypto_disk_state::NotCreated);
            EXPECT_EQ(CapturedCount("size parameter (" + std::to_string(entry.size) + ") is invalid."), 1u);
        } else {
            // Only accepted requests report an outcome, so `started` counts those alone: the wait
            // is for 1 event after size 512 and for 2 after size 1 << 20.
            ASSERT_TRUE(events_.WaitForOutcomes(++started));
        }
    }
    // 512 bytes pass the request; the warden needs room for its header and
    // refuses the container itself.
    const auto small = events_.OutcomesFor(DrivePath(directory_ / "size-512.cd"));
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].kind, Kind::Failed);
    EXPECT_EQ(small[0].result, zel::eInvalidSize);
    const auto large = events_.OutcomesFor(DrivePath(directory_ / "size-1048576.cd"));
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].kind, Kind::Finished);
    // The file is exactly as large as the size asked for, so the container's header takes its room
    // out of that size and is not added to it.
    EXPECT_EQ(std::filesystem::file_size(directory_ / "size-1048576.cd"), 1u << 20);
}

TEST_F(DiskCreationTest, ExistingPathAndSecondCreationAreRefused) {
    const auto container = directory_ / "vault.cd";
    zel::Ref<CryptoDiskFileImpl> disk = CreateDisk(container, u"password"sv, SettingsWithId(2));
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    // The path is a new one, so the refusal can come only from the state of the object, which
    // already has a disk.
    EXPECT_EQ(disk->InitNew(DrivePath(directory_ / "other.cd"), 1 << 20, u"password"sv, SettingsWithId(2)),
              zel::eInvalidState);

    // A file that is no container blocks a creation just as well as a container does.
    std::ofstream(directory_ / "plain.txt") << "data";
    for (const auto& existing : {container, directory_ / "plain.txt"}) {
        zel::Ref<CryptoDiskFileImpl> fresh = NewDisk();
        // Compared after the refusal to show that the existing file was neither cut short nor
        // overwritten with a 1 MiB container.
        const auto sizeBefore = std::filesystem::file_size(existing);
        EXPECT_EQ(fresh->InitNew(DrivePath(existing), 1 << 20, u"password"sv, SettingsWithId(3)), zel::eAlreadyExists);
        EXPECT_EQ(StateOf(*fresh), crypto_disk_state::NotCreated);
        EXPECT_EQ(std::filesystem::file_size(existing), sizeBefore);
        // The captured text is not cleared between the two rounds, so the count is 1 after the
        // container, which comes first, and 2 after plain.txt.
        EXPECT_EQ(CapturedCount(" must NOT exist."), existing == container ? 1u : 2u);
    }
}

TEST_F(DiskCreationTest, NewMetaRecordsHaveFreshSaltsAndKeepTheSettings) {
    const CryptoDiskSettings settings = SettingsWithId(4);
    // Both disks get the same password and the same settings, so a difference between their meta
    // records has to come from what is generated anew for each disk.
    CreateDisk(directory_ / "first.cd", u"same password"sv, settings);
    CreateDisk(directory_ / "second.cd", u"same password"sv, settings);

    zel::Ref<CryptoDiskFileImpl> first = OpenDisk(directory_ / "first.cd");
    zel::Ref<CryptoDiskFileImpl> second = OpenDisk(directory_ / "second.cd");
    CryptoDiskSettings read;
    ASSERT_EQ(first->GetSettings(&read), zel::sOk);
    EXPECT_EQ(read, settings);
    EXPECT_FALSE(read.lastMountDiskLetter.has_value());
    ASSERT_EQ(second->GetSettings(&read), zel::sOk);
    const CryptoDiskMeta firstMeta = Access::Meta(*first);
    const CryptoDiskMeta secondMeta = Access::Meta(*second);
    EXPECT_EQ(firstMeta.magic, CryptoDiskMeta().magic);
    EXPECT_FALSE(firstMeta.diskLabel.has_value());
    EXPECT_EQ(firstMeta.salt.size(), 64u);
    EXPECT_EQ(secondMeta.salt.size(), 64u);
    // Equal salts would let one password give the same derived key on both disks; fresh ones keep
    // the two records unrelated.
    EXPECT_NE(firstMeta.salt, secondMeta.salt);
    EXPECT_NE(firstMeta.encryptedKey, secondMeta.encryptedKey);
    // A query opens the disk without contexts, and without a failure.
    EXPECT_FALSE(Access::HasContexts(*first));
}

TEST_F(DiskCreationTest, RightPasswordInstallsContextsAndClearsTheWrongPasswordRecord) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(5);
    zel::Ref<CryptoDiskFileImpl> created = CreateDisk(container, u"right"sv, settings);
    // Taken from the object that made the disk, to be compared later with the key that another
    // object recovers from the file.
    const zel::ByteVector createdKey = Access::ExportContentKey(*created);

    // Nine attempts are one short of the ten that lock a disk. The passwords run from "wrong a" to
    // "wrong i".
    for (int attempt = 0; attempt < 9; ++attempt)
        EXPECT_EQ(OpenWithPassword(container, u"wrong "s + std::u16string(1, u'a' + attempt)), eWrongPassword);
    EXPECT_EQ(CapturedCount("Password appears to be wrong."), 9u);
    EXPECT_FALSE(IsLocked(settings.id));

    zel::Ref<CryptoDiskFileImpl> opened;
    ASSERT_EQ(OpenWithPassword(container, u"right"sv, &opened), zel::sOk);
    EXPECT_TRUE(Access::HasContexts(*opened));
    EXPECT_TRUE(Access::HasCryptoDisk(*opened));
    // The same content key as at creation proves that it was decrypted from the stored record; a
    // key made anew would leave the disk's data unreadable.
    EXPECT_EQ(Access::ExportContentKey(*opened), createdKey);
    EXPECT_EQ(Access::Meta(*opened), Access::Meta(*created));

    // The record was cleared: nine further wrong passwords do not lock it.
    for (int attempt = 0; attempt < 9; ++attempt)
        EXPECT_EQ(OpenWithPassword(container, u"again "s + std::u16string(1, u'a' + attempt)), eWrongPassword);
    // Eighteen wrong passwords have been tried by now. Without the success in between clearing the
    // first nine, the lock would have come at the first "again" password.
    EXPECT_FALSE(IsLocked(settings.id));
}

TEST_F(DiskCreationTest, WrongPasswordsAreCountedOnceAndLockTheDisk) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(6);
    CreateDisk(container, u"right"sv, settings);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Checked before each attempt, so the last round proves that nine failures leave the disk
        // unlocked and that the tenth is the one that locks it.
        EXPECT_FALSE(IsLocked(settings.id)) << attempt;
        zel::Ref<CryptoDiskFileImpl> disk;
        EXPECT_EQ(OpenWithPassword(container, u"wrong "s + std::u16string(1, u'a' + attempt), &disk), eWrongPassword);
        // A wrong password must not leave a half-opened disk: both the contexts and the driver's
        // container object are gone again.
        EXPECT_FALSE(Access::HasContexts(*disk));
        EXPECT_FALSE(Access::HasCryptoDisk(*disk));
    }
    // Ten different objects took part, one failure each, so the count must have been kept outside
    // them.
    EXPECT_TRUE(IsLocked(settings.id));

    // Locked: refused before the password is tried, so the record stays.
    GetHost().Trace().ClearCaptured();
    // Even the right password gets eDiskLocked, and it does not lift the lock as it would have
    // cleared the record before.
    EXPECT_EQ(OpenWithPassword(container, u"right"sv), eDiskLocked);
    EXPECT_EQ(CapturedCount("Password appears to be wrong."), 0u);
    EXPECT_TRUE(IsLocked(settings.id));
    // Reading the settings does not consult the lock.
    zel::Ref<CryptoDiskFileImpl> reader = OpenDisk(container);
    CryptoDiskSettings read;
    EXPECT_EQ(reader->GetSettings(&read), zel::sOk);
    EXPECT_EQ(read, settings);
}

TEST_F(DiskCreationTest, ContainersThatAreNoCryptoDisksAreRecognised) {
    // A warden container whose meta information is of another kind.
    CryptoDiskMeta foreign;
    // The record is well formed in all else, so the magic is the one thing that can make the
    // opening fail.
    foreign.magic.magic = {1, 2, 3, 4};
    zel::ByteVector blob;
    common::SerializeStructToBlob(Locator(), foreign, blob);
    zel::Ref<driver::ICryptoDisk> created;
    // Goes straight to the driver's manager, because a creation through CryptoDiskFileImpl would
    // write a record with the valid magic.
    ASSERT_EQ(zel::GetService<driver::ICryptoDiskManager>(Locator())
                  ->CreateContainer(DrivePath(directory_ / "foreign.cd").c_str(), 1 << 20, zel::ConstByteRange(blob),
                                    created.Receive()),
              zel::sOk);
    // The test gives up its reference here, so the container is not still held through it when
    // OpenDisk comes to the same file.
    created.Reset();
    std::ofstream(directory_ / "plain.txt") << std::string(16384, 'x');

    zel::Ref<CryptoDiskFileImpl> foreignDisk = OpenDisk(directory_ / "foreign.cd");
    // Opening looks no further than the file's presence, so a foreign container counts as Created
    // until the first query reads its record.
    EXPECT_EQ(StateOf(*foreignDisk), crypto_disk_state::Created);
    CryptoDiskSettings settings;
    EXPECT_EQ(foreignDisk->GetSettings(&settings), eNotValidMagicHeader);
    EXPECT_EQ(CapturedCount("Not valid magic header."), 1u);
    // The driver did open this container; the object must let it go again once the magic turns out
    // wrong.
    EXPECT_FALSE(Access::HasCryptoDisk(*foreignDisk));

    zel::Ref<CryptoDiskFileImpl> plainDisk = OpenDisk(directory_ / "plain.txt");
    // This file fails one step earlier than the foreign container: the driver finds no container
    // at all, and its own result is passed on in place of eNotValidMagicHeader.
    EXPECT_EQ(plainDisk->GetSettings(&settings), zel::eInvalidSignature);
    EXPECT_EQ(CapturedCount("ICryptoDiskManager::Create() failed."), 1u);

    zel::Ref<CryptoDiskFileImpl> missing = NewDisk();
    // A missing file is the one case of the three that is refused by InitExisting itself, and the
    // object stays NotCreated.
    EXPECT_EQ(missing->InitExisting(DrivePath(directory_ / "missing.cd")), zel::eFileNotFound);
    EXPECT_EQ(StateOf(*missing), crypto_disk_state::NotCreated);
}

// The real crypto service decrypts any key blob (a wrong password gives bytes
// that are no valid key); this provider's password contexts refuse instead.
// Holds every CreateContainer until it is opened, and tells when one waits.
class GatedDriver final : public CountedFake<driver::ICryptoDiskManager> {
public:
    explicit GatedDriver(zel::Ref<driver::ICryptoDiskManager> real) : real_(std::move(real)) {}

    zel::result_t CreateContainer(const char16_t* path, std::uint64_t size, zel::ConstByteRange meta,
                                  driver::ICryptoDisk** disk) override {
        {
            // Both flags change under this lock and are tested as wait predicates, so no wake-up
            // is lost whichever thread comes first. One condition variable serves both directions,
            // hence notify_all. `open_` is never reset: once the gate is open, later creations
            // pass straight through.
            std::unique_lock guard(lock_);
            waiting_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return open_; });
        }
        // Called with the lock already released, so the other methods are not held up for as long
        // as the real creation takes.
        return real_->CreateContainer(path, size, meta, disk);
    }
    zel::result_t Create(const char16_t* path, driver::ICryptoDisk** disk) override { return real_->Create(path, disk); }
    zel::result_t GetEnumerator(driver::ICryptoDiskEnumerator** enumerator) override {
        return real_->GetEnumerator(enumerator);
    }

    // Returns false if no creation has arrived within a minute. A creation that came before this
    // call is noticed too, as `waiting_` stays set.
    bool WaitUntilACreationWaits() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return waiting_; });
    }
    // A thread held in CreateContainer has no time limit of its own and goes on only after this
    // call.
    void Open() {
        std::scoped_lock guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    zel::Ref<driver::ICryptoDiskManager> real_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool open_ = false;
};

// The queries of a disk answer while its creation is under way, in the
// transient state, with the settings it was asked for; none waits for the
// creation to end. (Meant for the ThreadSanitizer build too.)
TEST_F(DiskCreationTest, QueriesAnswerAtOnceWhileTheDiskIsBeingCreated) {
    // Fetched before the override; afterwards the same lookup would give the gate itself, which
    // would then forward to itself.
    const auto realDriver = zel::GetService<driver::ICryptoDiskManager>(Locator());
    GatedDriver driver(realDriver);
    // The gate lives on the test's stack and its Release deletes nothing, so every reference taken
    // from here on must be gone before the test returns.
    GetHost().OverrideService(driver::ICryptoDiskManager::iid, zel::Ref<zel::IObject>(&driver));
    const auto file = directory_ / "vault.cd";
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    CryptoDiskSettings asked;
    asked.id = {7, 7};
    asked.autoActivation = true;
    const std::size_t before = events_.OutcomeCount();
    ASSERT_EQ(disk->InitNew(DrivePath(file), 1 << 20, zel::ConstString16(u"secret"sv), asked), zel::sOk);
    ASSERT_TRUE(driver.WaitUntilACreationWaits());

    // The queries run on a thread of their own. On this one, a query that waited for the creation
    // would block for good, since the gate is opened further down by this same thread.
    auto queries = std::async(std::launch::async, [&] {
        crypto_disk_state state{};
        EXPECT_EQ(disk->GetState(&state), zel::sOk);
        EXPECT_EQ(state, crypto_disk_state::Creating);
        CryptoDiskSettings settings;
        EXPECT_EQ(disk->GetSettings(&settings), zel::sOk);
        EXPECT_EQ(settings, asked);
        zel::string16_t path;
        EXPECT_EQ(disk->GetPath(&path), zel::sOk);
        EXPECT_EQ(path, DrivePath(file));
        driver::CryptoDiskStatus status{};
        // Preset to the opposite of the expected answer, so that the check fails if GetStatus
        // returns sOk without filling in the status.
        status.isMounted = true;
        EXPECT_EQ(disk->GetStatus(&status), zel::sOk);
        EXPECT_FALSE(status.isMounted);
    });
    const bool answered = queries.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The gate has to open before queries.get(): if a query does hang on the creation, this frees
    // it, and the test can report the failure instead of hanging.
    driver.Open();
    queries.get();
    EXPECT_TRUE(answered) << "a query waited for the creation";
    ASSERT_TRUE(events_.WaitForOutcomes(before + 1));
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Created);
    // The order matters: the disk gives up its references, the real service returns, and the gate
    // is seen to be unreferenced before it leaves the stack. The last check then opens the
    // finished container through the real driver.
    disk.Reset();
    GetHost().RestoreService(driver::ICryptoDiskManager::iid);
    EXPECT_TRUE(driver.WaitUntilUnreferenced());
    EXPECT_EQ(OpenWithPassword(file, u"secret"sv), zel::sOk);
}

// The manager's queries that walk every registered disk answer at once while
// one disk is being created: that disk holds no letter and answers with the
// settings it was asked for. (Meant for the ThreadSanitizer build too.)
TEST_F(DiskCreationTest, ManagerVolumeQueriesAnswerAtOnceWhileADiskIsBeingCreated) {
    const auto realDriver = zel::GetService<driver::ICryptoDiskManager>(Locator());
    GatedDriver driver(realDriver);
    GetHost().OverrideService(driver::ICryptoDiskManager::iid, zel::Ref<zel::IObject>(&driver));
    const auto file = directory_ / "vault.cd";
    zel::Ref<ICryptoDiskManager> manager;
    // The manager is made after the override, so the creation it starts is held at the gate.
    ASSERT_EQ(GetHost().CreateManager(manager.Receive()), zel::sOk);
    const std::size_t before = events_.OutcomeCount();
    ASSERT_EQ(manager->Create(DrivePath(file), 1 << 20, u"secret"sv, SettingsWithId(9)), zel::sOk);
    ASSERT_TRUE(driver.WaitUntilACreationWaits());

    auto queries = std::async(std::launch::async, [&] {
        // sFalse is a success code that means no, whereas the path lookup fails with eNotFound.
        // The letter is given once in upper and once in lower case.
        EXPECT_EQ(manager->IsVolumeCryptoDisk(u'V'), zel::sFalse);
        zel::string16_t path = u"untouched";
        EXPECT_EQ(manager->GetCryptoDiskPathByVolume(u'v', &path), zel::eNotFound);
        // A failed lookup must leave the caller's string as it was.
        EXPECT_EQ(path, u"untouched");
        EXPECT_EQ(manager->IsMounted(DrivePath(file)), zel::sFalse);
        CryptoDiskSettings settings;
        EXPECT_EQ(manager->GetSettings(DrivePath(file), &settings), zel::sOk);
        EXPECT_EQ(settings, SettingsWithId(9));
    });
    const bool answered = queries.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    driver.Open();
    queries.get();
    EXPECT_TRUE(answered) << "a query waited for the creation";
    ASSERT_TRUE(events_.WaitForOutcomes(before + 1));
    // The manager goes before the service is restored, because it and its disks can still hold
    // references to the gate.
    manager.Reset();
    GetHost().RestoreService(driver::ICryptoDiskManager::iid);
    EXPECT_TRUE(driver.WaitUntilUnreferenced());
    EXPECT_EQ(OpenWithPassword(file, u"secret"sv), zel::sOk);
}

// Passes all calls to the real provider except the making of a context from a password. That one
// yields a context whose Decrypt fails, so opening a disk breaks off at decrypting the key, before
// there are any bytes that could be judged a wrong password. Release only counts and deletes
// nothing; the object belongs to the test that declares it.
class RefusingDecryptionProvider final : public common::IAbstractCryptoProvider {
public:
    explicit RefusingDecryptionProvider(zel::Ref<common::IAbstractCryptoProvider> real) : real_(std::move(real)) {}
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (iid != 0 && iid != common::IAbstractCryptoProvider::iid) return zel::eInterfaceNotSupported;
        *object = static_cast<common::IAbstractCryptoProvider*>(this);
        AddRef();
        return zel::sOk;
    }
    zel::result_t CreateNewContext(zel::ICryptoContext** context) override { return real_->CreateNewContext(context); }
    zel::result_t CreateContextFromKey(zel::ConstByteRange key, zel::ICryptoContext** block,
                                       zel::ICryptoContext** streaming) override {
        return real_->CreateContextFromKey(key, block, streaming);
    }
    zel::result_t GenerateRandom(zel::ConstByteRange reserved, std::size_t count, zel::ByteVector* bytes) override {
        return real_->GenerateRandom(reserved, count, bytes);
    }
    // Password and byte range are ignored, and the real provider is not asked: every caller gets
    // the same shared context, with one reference added for it to release.
    zel::result_t CreateContextFromPassword(const char16_t*, zel::ConstByteRange, zel::ICryptoContext** context) override {
        *context = &context_;
        context_.AddRef();
        return zel::sOk;
    }
    zel::result_t CreateContextFromMaterial(zel::ConstByteRange material, zel::ICryptoContext** context) override {
        return real_->CreateContextFromMaterial(material, context);
    }

    // Differs from eWrongPassword, so a test can tell whether the failure was passed on or turned
    // into a password error.
    static constexpr zel::result_t decryptFailure = zel::eInvalidSignature;

private:
    // A member of the provider, so Release must not delete it. Encrypt refuses as well as Decrypt,
    // which means that a new disk's key cannot be encrypted under a password context from this
    // provider.
    struct RefusingContext final : zel::ICryptoContext {
        std::uint32_t AddRef() override { return ++references; }
        std::uint32_t Release() override { return --references; }
        zel::result_t QueryInterface(zel::iid_t, void**) override { return zel::eInterfaceNotSupported; }
        zel::result_t ExportKey(zel::ByteVector*) override { return zel::eNotSupported; }
        zel::result_t GetAlgorithmType(std::uint32_t*) override { return zel::eNotSupported; }
        zel::result_t GetCryptoMaterial(std::uint32_t, zel::ByteVector*) override { return zel::eNotSupported; }
        zel::result_t Encrypt(const zel::Variant&, zel::ConstByteRange, zel::ByteVector*) override {
            return zel::eNotSupported;
        }
        zel::result_t Decrypt(const zel::Variant&, zel::ConstByteRange, zel::ByteVector*) override {
            return decryptFailure;
        }
        std::atomic<std::uint32_t> references{0};
    };

    std::atomic<std::uint32_t> references_{0};
    zel::Ref<common::IAbstractCryptoProvider> real_;
    RefusingContext context_;
};

TEST_F(DiskCreationTest, KeyThatCannotBeDecryptedIsNotCountedAsWrongPassword) {
    const auto container = directory_ / "vault.cd";
    const CryptoDiskSettings settings = SettingsWithId(7);
    // Created while the real provider is still in place, since making a disk needs a password
    // context that can encrypt.
    CreateDisk(container, u"right"sv, settings);
    RefusingDecryptionProvider provider(zel::GetService<common::IAbstractCryptoProvider>(Locator()));
    // Declared after the provider and therefore destroyed before it.
    const ServiceOverride useProvider(GetHost(), common::IAbstractCryptoProvider::iid, &provider);
    // Ten attempts are exactly what locks a disk when they count as wrong passwords, so IsLocked
    // at the end would show even this smallest sufficient record.
    for (int attempt = 0; attempt < 10; ++attempt) {
        zel::Ref<CryptoDiskFileImpl> disk;
        // The provider's own failure comes back unchanged. The passwords are wrong ones, but with
        // no decrypted bytes there is nothing to show that, so none may be held against the user.
        EXPECT_EQ(OpenWithPassword(container, u"wrong "s + std::u16string(1, u'a' + attempt), &disk),
                  RefusingDecryptionProvider::decryptFailure);
        EXPECT_FALSE(Access::HasContexts(*disk));
        EXPECT_FALSE(Access::HasCryptoDisk(*disk));
    }
    // One message for each attempt proves that all ten reached the decryption and were not turned
    // away earlier by a lock.
    EXPECT_EQ(CapturedCount("Failed to decrypt encrypted meta block."), 10u);
    EXPECT_FALSE(IsLocked(settings.id));
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
