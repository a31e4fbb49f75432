/*
 * Checks the service that counts wrong passwords for each disk and locks a disk for an hour once
 * ten have been counted. Attempts go in through ICryptoDiskState, and the results are checked
 * twice: by asking the service, and by reading the stored record straight from the host's data
 * storage. Records with chosen times are planted through a second interface, so no test has to
 * wait for a lock to end. The stored data lives in a temporary directory that outlasts a host,
 * which lets tests restart the host and look at what was kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "encryption/common/crypto_disk_state_store.h"
#include "host/host_object.h"
#include "test_host.h"
#include "win32/time.h"
#include "zel/data_storage.h"
#include "zel/storage_serializer.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;
using zel::Ref;

constexpr char storageKey[] = "encryption_crypto_disk_state";
// 3,600,000 ms times 10,000 gives 36,000,000,000 units, the same unit that FILETIME counts in.
constexpr std::uint64_t oneHour = 3600000ull * 10000;  // in 100 ns units

const DiskId diskA = {0xA};
const DiskId diskB = {0xB};

std::uint64_t Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened to 64 bits before the shift; a 32-bit value cannot be shifted by
    // 32. The shift binds tighter than the bitwise or that adds the low half.
    return std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
}

class CryptoDiskStateStoreTest : public ::testing::Test {
protected:
    void StartHost() {
        // The old host is destroyed before the new one is built. A plain assignment would build
        // the new host first, and two hosts would then use the same directory at once.
        host.reset();
        host = zel::testing::MakeTestHost(stateDirectory.Path(), true, zel::traceLevelCourse);
    }

    // Asks the host anew at each call, so after StartHost it returns the service of the new host.
    // A failure is recorded without ending the test, since a function that returns a value cannot
    // use ASSERT.
    Ref<ICryptoDiskState> State() {
        Ref<ICryptoDiskState> state;
        EXPECT_EQ(host->GetService(ICryptoDiskState::iid, state.ReceiveVoid()), zel::sOk);
        return state;
    }

    // The record as it is stored.
    CryptoDiskState Stored() {
        CryptoDiskState state;
        auto storage = host->Service<zel::IDataStorage>();
        Ref<zel::IStorageReader> reader;
        // With nothing stored under the key the record comes back empty, which StoredCount then
        // reports as 0.
        if (zel::Failed(storage->OpenForReading(storageKey, reader.Receive()))) return state;
        EXPECT_EQ(host->Service<zel::IStorageSerializer>()->ReadRecord(MakeRecordReference(state), reader.Get()),
                  zel::sOk);
        return state;
    }

    std::uint32_t StoredCount(const DiskId& id) {
        for (const WrongPassword& record : Stored().wrongPasswordMap) {
            if (record.id == id) return record.count;
        }
        return 0;
    }

    // A failed ASSERT leaves only this helper; the calling test goes on.
    static void Wrong(ICryptoDiskState* state, const DiskId& id, const std::u16string& password) {
        ASSERT_EQ(state->PasswordIsInvalid(id, password.c_str()), zel::sOk);
    }

    // Plants one record through ICryptoDiskStateConstruct.
    void Plant(const DiskId& id, std::uint32_t count, std::uint64_t lastTime) {
        // Sets count and time directly, so a test can place the last attempt in the past or in the
        // future.
        Ref<ICryptoDiskStateConstruct> construct;
        ASSERT_EQ(State().QueryInto(construct), zel::sOk);
        CryptoDiskStateSettings settings;
        settings.state.wrongPasswordMap.push_back({id, count, lastTime});
        ASSERT_EQ(construct->SetSettings(settings), zel::sOk);
    }

    // Declared before host, so the directory exists when the host is built and is removed only
    // after the host is gone.
    zel::testing::TemporaryDirectory stateDirectory;
    std::unique_ptr<zel::host::Host> host = zel::testing::MakeTestHost(stateDirectory.Path(), true,
                                                                       zel::traceLevelCourse);
};

TEST_F(CryptoDiskStateStoreTest, TenDifferentWrongPasswordsLockTheDiskAndNineDoNot) {
    auto state = State();
    // Each attempt appends one more exclamation mark, so all nine passwords differ and each is
    // counted.
    for (int attempt = 1; attempt <= 9; ++attempt) Wrong(state.Get(), diskA, u"wrong " + std::u16string(attempt, u'!'));
    EXPECT_FALSE(state->IsLocked(diskA));
    EXPECT_EQ(StoredCount(diskA), 9u);
    Wrong(state.Get(), diskA, u"the tenth");
    EXPECT_TRUE(state->IsLocked(diskA));
    EXPECT_FALSE(state->IsLocked(diskB));
}

TEST_F(CryptoDiskStateStoreTest, RepeatedPasswordCountsOnceAndAlternatingOnesEachTime) {
    auto state = State();
    for (int attempt = 0; attempt < 10; ++attempt) Wrong(state.Get(), diskA, u"same");
    EXPECT_EQ(StoredCount(diskA), 1u);
    EXPECT_FALSE(state->IsLocked(diskA));

    // Only two passwords take turns, yet each differs from the one just before it, so all ten
    // count. Comparison is with the last password, not with every earlier one.
    for (int attempt = 0; attempt < 10; ++attempt) Wrong(state.Get(), diskB, attempt % 2 ? u"first" : u"second");
    EXPECT_EQ(StoredCount(diskB), 10u);
    EXPECT_TRUE(state->IsLocked(diskB));
}

TEST_F(CryptoDiskStateStoreTest, DisksAreIndependent) {
    auto state = State();
    for (int attempt = 0; attempt < 9; ++attempt) Wrong(state.Get(), diskA, std::u16string(attempt + 1, u'a'));
    // The two disks get 9 and 10 attempts, one on each side of the limit, so a shared counter
    // would lock both.
    for (int attempt = 0; attempt < 10; ++attempt) Wrong(state.Get(), diskB, std::u16string(attempt + 1, u'b'));
    EXPECT_FALSE(state->IsLocked(diskA));
    EXPECT_TRUE(state->IsLocked(diskB));
    EXPECT_EQ(StoredCount(diskA), 9u);
}

TEST_F(CryptoDiskStateStoreTest, LockLastsOneHourAfterTheLastCountedAttempt) {
    // One minute is 600,000,000 units, so the first two cases put the last attempt 59 and 61
    // minutes ago. The third puts it an hour ahead of the clock, which must not keep the disk
    // locked.
    const struct {
        std::int64_t lastTimeFromNow;
        bool locked;
    } cases[] = {
        {-static_cast<std::int64_t>(oneHour) + 600000000, true},   // one minute left
        {-static_cast<std::int64_t>(oneHour) - 600000000, false},  // one minute over
        {static_cast<std::int64_t>(oneHour), false},               // the clock was set back
    };
    for (const auto& c : cases) {
        // A negative offset becomes a huge unsigned number, and the addition wraps around modulo
        // 2^64 to the intended earlier time.
        Plant(diskA, 10, Now() + static_cast<std::uint64_t>(c.lastTimeFromNow));
        auto state = State();
        EXPECT_EQ(state->IsLocked(diskA), c.locked) << c.lastTimeFromNow;
        if (!c.locked) {
            // The expired record is gone: the next wrong password starts again at 1.
            Wrong(state.Get(), diskA, u"after the lock");
            EXPECT_EQ(StoredCount(diskA), 1u);
        }
    }
    // A recent time alone does not lock; the count has to reach ten.
    Plant(diskA, 9, Now());
    EXPECT_FALSE(State()->IsLocked(diskA));
}

TEST_F(CryptoDiskStateStoreTest, ConcurrentAttemptsOnManyDisksAreEachCounted) {
    auto state = State();
    std::vector<std::thread> threads;
    for (unsigned char disk = 1; disk <= 4; ++disk) {
        // The disk number is captured by value because the loop changes it while threads run; the
        // service is shared by reference, which is the point of the test.
        threads.emplace_back([&state, disk] {
            for (int attempt = 0; attempt < 10; ++attempt) {
                EXPECT_EQ(state->PasswordIsInvalid(DiskId{disk}, std::u16string(attempt + 1, u'c').c_str()), zel::sOk);
                // The answer is not checked here. The call only mixes reads, which can also drop
                // expired records, with the counting of the other threads.
                state->IsLocked(DiskId{disk});
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (unsigned char disk = 1; disk <= 4; ++disk) {
        EXPECT_TRUE(state->IsLocked(DiskId{disk}));
        EXPECT_EQ(StoredCount(DiskId{disk}), 10u);
    }
}

TEST_F(CryptoDiskStateStoreTest, RightPasswordClearsTheRecordAndKeepsTheOthersInOrder) {
    auto state = State();
    const DiskId diskC = {0xC};
    for (const DiskId& id : {diskA, diskB, diskC}) Wrong(state.Get(), id, u"wrong");
    // Removing the middle one of three records shows that the neighbours keep both their contents
    // and their order.
    ASSERT_EQ(state->PasswordIsValid(diskB), zel::sOk);
    const CryptoDiskState stored = Stored();
    ASSERT_EQ(stored.wrongPasswordMap.size(), 2u);
    EXPECT_EQ(stored.wrongPasswordMap[0].id, diskA);
    EXPECT_EQ(stored.wrongPasswordMap[1].id, diskC);

    Wrong(state.Get(), diskB, u"wrong");  // remembered password was dropped: counted anew
    EXPECT_EQ(StoredCount(diskB), 1u);

    // Earlier attempts did save, so their trace lines are cleared first. A right password for a
    // disk without a record must then cause no save.
    host->Trace().ClearCaptured();
    const DiskId unknown = {0xF};
    ASSERT_EQ(state->PasswordIsValid(unknown), zel::sOk);
    for (const std::string& line : host->Trace().Captured()) EXPECT_EQ(line.find("settings were saved"), std::string::npos);
}

TEST_F(CryptoDiskStateStoreTest, RecordSurvivesAHostRestart) {
    for (int attempt = 0; attempt < 10; ++attempt) Wrong(State().Get(), diskA, std::u16string(attempt + 1, u'x'));
    // Everything held in memory goes with the old host, so the lock found below can only come from
    // storage.
    StartHost();
    auto state = State();
    EXPECT_TRUE(state->IsLocked(diskA));
    bool loaded = false;
    for (const std::string& line : host->Trace().Captured()) {
        loaded |= line == "encryption::file_encryption::crypto_disk::CryptoDiskStateImpl::LoadSettings settings were loaded";
    }
    EXPECT_TRUE(loaded);
}

TEST_F(CryptoDiskStateStoreTest, NothingStoredStartsEmptyWithoutALoadLine) {
    auto state = State();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->IsLocked(diskA));
    for (const std::string& line : host->Trace().Captured()) EXPECT_EQ(line.find("settings were loaded"), std::string::npos);
}

TEST_F(CryptoDiskStateStoreTest, UndecodableStoredValueFailsTheCreationAndIsKept) {
    const zel::ByteVector garbage = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'c', 'o', 'r', 'd'};
    {
        auto storage = host->Service<zel::IDataStorage>();
        Ref<zel::IStorageWriter> writer;
        ASSERT_EQ(storage->OpenForWriting(storageKey, writer.Receive()), zel::sOk);
        ASSERT_EQ(writer->Write(garbage), zel::sOk);
        // Without the commit the bytes might not be there for the next host. The inner block also
        // releases the storage references before StartHost destroys the host.
        ASSERT_EQ(storage->Commit(), zel::sOk);
    }
    StartHost();
    Ref<ICryptoDiskState> state;
    EXPECT_EQ(host->GetService(ICryptoDiskState::iid, state.ReceiveVoid()), zel::eInvalidSignature);
    EXPECT_FALSE(state);

    auto storage = host->Service<zel::IDataStorage>();
    Ref<zel::IStorageReader> reader;
    ASSERT_EQ(storage->OpenForReading(storageKey, reader.Receive()), zel::sOk);
    // The buffer is larger than the 12 bytes stored, so anything added to them would be noticed.
    zel::ByteVector kept(64);
    std::size_t read = 0;
    ASSERT_EQ(reader->Read(kept.data(), kept.size(), &read), zel::sOk);
    kept.resize(read);
    EXPECT_EQ(kept, garbage);
}

// Writes records like the host's storage serializer until told to fail.
class FailingStorageSerializer final : public zel::host::HostObject<zel::IStorageSerializer> {
public:
    explicit FailingStorageSerializer(Ref<zel::IStorageSerializer> real) : real_(std::move(real)) {}
    zel::result_t WriteRecord(const zel::RecordReference& record, zel::IStorageWriter* writer) override {
        // Fails before the writer is touched, so no part of the new record reaches the storage.
        return fail ? zel::eOutOfSpace : real_->WriteRecord(record, writer);
    }
    zel::result_t ReadRecord(const zel::RecordReference& record, zel::IStorageReader* reader) override {
        return real_->ReadRecord(record, reader);
    }
    bool fail = false;

private:
    Ref<zel::IStorageSerializer> real_;
};

TEST_F(CryptoDiskStateStoreTest, FailedSaveKeepsTheStoredRecordAndTheCountInMemory) {
    // The real serializer is fetched before the override is installed; afterwards the same request
    // would return the wrapper itself. The override in turn comes before State(), so that the
    // service is created with it.
    Ref<FailingStorageSerializer> serializer =
        zel::host::MakeHostObject<FailingStorageSerializer>(host->Service<zel::IStorageSerializer>());
    host->OverrideService(zel::IStorageSerializer::iid, serializer);
    auto state = State();
    for (int attempt = 0; attempt < 9; ++attempt) Wrong(state.Get(), diskA, std::u16string(attempt + 1, u'y'));
    serializer->fail = true;
    EXPECT_EQ(state->PasswordIsInvalid(diskA, u"the tenth"), zel::eOutOfSpace);
    // The tenth attempt counts in memory although its save failed, so a storage fault does not
    // give extra guesses.
    EXPECT_TRUE(state->IsLocked(diskA));
    // This commit would make durable whatever the failed save had left pending; the stored count
    // must still be 9.
    ASSERT_EQ(host->Service<zel::IDataStorage>()->Commit(), zel::sOk);  // another user's commit
    host->RestoreService(zel::IStorageSerializer::iid);
    EXPECT_EQ(StoredCount(diskA), 9u);
}

TEST_F(CryptoDiskStateStoreTest, MissingServicesFailTheCreation) {
    // The refusal has to be in place before the state service is first requested, and its result
    // comes back unchanged as the reason the creation failed.
    host->RefuseService(zel::IDataStorage::iid, zel::eAccessDenied);
    Ref<ICryptoDiskState> state;
    EXPECT_EQ(host->GetService(ICryptoDiskState::iid, state.ReceiveVoid()), zel::eAccessDenied);
    EXPECT_FALSE(state);
}

}  // namespace
