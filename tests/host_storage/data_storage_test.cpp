/*
 * Tests a key-value store that keeps byte values in an SQLite database inside a state directory.
 * Changes gather in a transaction that lasts until Commit or Rollback, and releasing the storage
 * without a commit drops them. The fixture's Open can be called repeatedly on the same directory,
 * which is how the tests imitate a restart, while Put and Get wrap the writer and reader objects.
 * The last test puts the record serializer on top of these streams.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include "encryption/common/crypto_disk_records.h"
#include "host/storage/data_storage_service.h"

namespace {

using encryption::file_encryption::crypto_disk::CryptoDiskState;
using encryption::file_encryption::crypto_disk::MakeRecordReference;
using zel::ByteVector;
using zel::Ref;

// Owns a fresh directory for one test and deletes it with its contents at the end.
class StateDirectory {
public:
    StateDirectory() {
        // A random number together with the process id keeps test processes that run at the same
        // time out of each other's directories.
        path_ = std::filesystem::temp_directory_path() /
                ("zel-storage-test-" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~StateDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

class DataStorageTest : public ::testing::Test {
protected:
    Ref<zel::IDataStorage> Open() {
        Ref<zel::IDataStorage> storage;
        EXPECT_EQ(zel::host::MakeDataStorage(directory.Path(), storage), zel::sOk);
        return storage;
    }

    // Writes the value in two pieces, so a second Write has to append and not replace. Six bytes
    // go as 3 and 3; a single byte goes as an empty piece and then 1. Nothing is committed here;
    // that is left to the caller.
    static void Put(zel::IDataStorage* storage, const char* key, const ByteVector& value) {
        Ref<zel::IStorageWriter> writer;
        ASSERT_EQ(storage->OpenForWriting(key, writer.Receive()), zel::sOk);
        const std::size_t half = value.size() / 2;
        ASSERT_EQ(writer->Write({value.data(), value.data() + half}), zel::sOk);
        ASSERT_EQ(writer->Write({value.data() + half, value.data() + value.size()}), zel::sOk);
    }

    // Returns the failure of opening, such as eNotFound for an absent key, and leaves the value
    // untouched then. Otherwise the value is resized to the reported size and must be filled
    // completely by one read.
    static zel::result_t Get(zel::IDataStorage* storage, const char* key, ByteVector& value) {
        Ref<zel::IStorageReader> reader;
        const zel::result_t result = storage->OpenForReading(key, reader.Receive());
        if (zel::Failed(result)) return result;
        std::size_t size = 0;
        reader->GetSize(&size);
        value.assign(size, 0);
        std::size_t read = 0;
        reader->Read(value.data(), value.size(), &read);
        EXPECT_EQ(read, size);
        return zel::sOk;
    }

    StateDirectory directory;
};

TEST_F(DataStorageTest, CommittedValuesSurviveARestartAndUncommittedOnesDoNot) {
    // Zeros inside and at the end would be lost if the value were handled as text.
    const ByteVector value = {0, 1, 2, 0, 255, 0};
    {
        auto storage = Open();
        Put(storage.Get(), "kept", value);
        ASSERT_EQ(storage->Commit(), zel::sOk);
        // The scope ends without another commit, so this value must be gone when the directory is
        // opened again.
        Put(storage.Get(), "dropped", value);
    }
    auto storage = Open();
    ByteVector read;
    ASSERT_EQ(Get(storage.Get(), "kept", read), zel::sOk);
    EXPECT_EQ(read, value);
    EXPECT_EQ(Get(storage.Get(), "dropped", read), zel::eNotFound);
}

TEST_F(DataStorageTest, RollbackDiscardsTheOpenTransaction) {
    auto storage = Open();
    Put(storage.Get(), "value", {1});
    ASSERT_EQ(storage->Commit(), zel::sOk);
    // The open transaction holds both a removal and a new value, so the rollback has to restore
    // one and drop the other. The commit after it must find nothing left to store.
    ASSERT_EQ(storage->RemoveValue("value"), zel::sOk);
    Put(storage.Get(), "other", {2});
    ASSERT_EQ(storage->Rollback(), zel::sOk);
    ASSERT_EQ(storage->Commit(), zel::sOk);
    ByteVector read;
    ASSERT_EQ(Get(storage.Get(), "value", read), zel::sOk);
    EXPECT_EQ(read, ByteVector{1});
    EXPECT_EQ(Get(storage.Get(), "other", read), zel::eNotFound);
    // With no change pending, a rollback still succeeds.
    EXPECT_EQ(storage->Rollback(), zel::sOk);
}

TEST_F(DataStorageTest, RemovingAndRewritingValues) {
    auto storage = Open();
    EXPECT_EQ(storage->RemoveValue("absent"), zel::eNotFound);
    Put(storage.Get(), "value", {1, 2, 3});
    // A second write to the same key replaces the longer value entirely. The read below sees it
    // before any commit, since the same storage sees its own pending changes.
    Put(storage.Get(), "value", {4});
    ByteVector read;
    ASSERT_EQ(Get(storage.Get(), "value", read), zel::sOk);
    EXPECT_EQ(read, ByteVector{4});
    EXPECT_EQ(storage->RemoveValue("value"), zel::sOk);
    EXPECT_EQ(Get(storage.Get(), "value", read), zel::eNotFound);
    EXPECT_EQ(storage->Commit(), zel::sOk);
    // Committing twice in a row is allowed; the second has nothing to do.
    EXPECT_EQ(storage->Commit(), zel::sOk);

    Ref<zel::IStorageWriter> writer;
    // A key must have at least one character, and a null key is refused with the same code.
    EXPECT_EQ(storage->OpenForWriting("", writer.Receive()), zel::eInvalidArgument);
    EXPECT_EQ(storage->OpenForWriting(nullptr, writer.Receive()), zel::eInvalidArgument);
}

TEST_F(DataStorageTest, KeysAreDataNotSql) {
    auto storage = Open();
    // Pasted into a statement, this key would end the string literal and drop a table. Reading
    // both values back shows that it was stored as plain data.
    const char* key = "x'); DROP TABLE stored_value; --";
    Put(storage.Get(), key, {7});
    Put(storage.Get(), "other", {8});
    ASSERT_EQ(storage->Commit(), zel::sOk);
    ByteVector read;
    ASSERT_EQ(Get(storage.Get(), key, read), zel::sOk);
    EXPECT_EQ(read, ByteVector{7});
    EXPECT_EQ(Get(storage.Get(), "other", read), zel::sOk);
}

TEST_F(DataStorageTest, UnusableStateDirectoryOrDatabaseFailsTheOpening) {
    Ref<zel::IDataStorage> storage;
    // The directory has to exist beforehand; opening the storage does not create it.
    EXPECT_EQ(zel::host::MakeDataStorage(directory.Path() / "missing", storage), zel::ePathNotFound);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // storage tries to open it. The failed opening must leave the reference empty.
    std::ofstream(directory.Path() / zel::host::dataStorageFileName) << "this is not a database, not at all....";
    EXPECT_EQ(zel::host::MakeDataStorage(directory.Path(), storage), zel::eBasesCorrupted);
    EXPECT_FALSE(storage);
}

// The database and the log files SQLite keeps beside it are the owner's
// alone, also when an earlier run left them open to others.
TEST_F(DataStorageTest, DatabaseFilesArePrivate) {
    const auto database = directory.Path() / zel::host::dataStorageFileName;
    const auto modeOf = [](const std::filesystem::path& file) {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
        return status.st_mode & 0777;
    };
    {
        auto storage = Open();
        Put(storage.Get(), "key", {1, 2, 3});
        EXPECT_EQ(modeOf(database), 0600u);
        // Checked while the storage is open, as SQLite normally removes its write-ahead log when
        // the last connection closes.
        EXPECT_EQ(modeOf(database.string() + "-wal"), 0600u);
    }
    // Loosens the mode while no storage is open; the next opening has to tighten it from 0644 back
    // to 0600.
    ASSERT_EQ(::chmod(database.c_str(), 0644), 0);
    auto storage = Open();
    EXPECT_EQ(modeOf(database), 0600u);
}

TEST_F(DataStorageTest, RecordsGoThroughTheStorageSerializer) {
    auto storage = Open();
    auto serializer = zel::host::MakeStorageSerializer();
    CryptoDiskState state;
    state.wrongPasswordMap.push_back({{1, 2}, 3, 0x01D9ABCDEF012345});
    state.wrongPasswordMap.push_back({{9}, 10, 42});
    Ref<zel::IStorageWriter> writer;
    ASSERT_EQ(storage->OpenForWriting("state", writer.Receive()), zel::sOk);
    ASSERT_EQ(serializer->WriteRecord(MakeRecordReference(state), writer.Get()), zel::sOk);

    Ref<zel::IStorageReader> reader;
    ASSERT_EQ(storage->OpenForReading("state", reader.Receive()), zel::sOk);
    CryptoDiskState read;
    ASSERT_EQ(serializer->ReadRecord(MakeRecordReference(read), reader.Get()), zel::sOk);
    EXPECT_EQ(read, state);

    // Bytes that are stored and returned correctly but are no record: the storage accepts them,
    // and the serializer refuses them at the signature.
    Put(storage.Get(), "garbage", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(storage->OpenForReading("garbage", reader.Receive()), zel::sOk);
    EXPECT_EQ(serializer->ReadRecord(MakeRecordReference(read), reader.Get()), zel::eInvalidSignature);
}

}  // namespace
