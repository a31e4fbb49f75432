/*
 * Keeps named byte values in one SQLite table and gathers changes in a transaction that lasts
 * until Commit or Rollback. The first Store or RemoveValue begins the transaction and later ones
 * join it, whichever writer they come from. A writer holds a reference to the storage and passes
 * its whole accumulated value to Store on each Write, while a reader works on a private copy and
 * does not return to the database. One mutex guards the connection and the transaction flag.
 */
#include "host/storage/data_storage_service.h"

#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "host/host_object.h"
#include "host/storage/sqlite_connection.h"

namespace zel::host {
namespace {

// Turns an allocation failure into a result code; other exceptions pass through.
template <class Body>
result_t Guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return eOutOfMemory;
    }
}

bool ValidKey(const char* key) { return key && *key; }

class DataStorage;

class StorageWriter final : public HostObject<IStorageWriter> {
public:
    StorageWriter(Ref<DataStorage> storage, std::string key) : storage_(std::move(storage)), key_(std::move(key)) {}
    result_t Write(ConstByteRange bytes) override;

private:
    Ref<DataStorage> storage_;
    std::string key_;
    // Everything written so far. Each Write stores the whole of it again, since Store replaces the
    // row and cannot append.
    ByteVector value_;
};

class StorageReader final : public HostObject<IStorageReader> {
public:
    explicit StorageReader(ByteVector value) : value_(std::move(value)) {}

    result_t GetSize(std::size_t* size) override {
        if (!size) return eInvalidArgument;
        *size = value_.size();
        return sOk;
    }
    result_t Read(unsigned char* buffer, std::size_t capacity, std::size_t* bytesRead) override {
        if (!bytesRead || (!buffer && capacity != 0)) return eInvalidArgument;
        // position_ never exceeds the size, so the subtraction cannot wrap. With 10 bytes stored,
        // position_ at 8 and a capacity of 4, count is 2; the next call returns sOk with 0 bytes,
        // which marks the end.
        const std::size_t count = std::min(capacity, value_.size() - position_);
        if (count) std::memcpy(buffer, value_.data() + position_, count);
        position_ += count;
        *bytesRead = count;
        return sOk;
    }

private:
    ByteVector value_;
    std::size_t position_ = 0;
};

class DataStorage final : public HostObject<IDataStorage> {
public:
    // Runs without the lock because MakeDataStorage calls it before the object is handed to anyone
    // else.
    result_t Open(const std::filesystem::path& stateDirectory) {
        std::error_code error;
        if (!std::filesystem::is_directory(stateDirectory, error)) return ePathNotFound;
        result_t result = connection_.Open(stateDirectory / dataStorageFileName);
        // With a write-ahead log, a write uses only files opened here; a
        // thread that impersonates a user (the daemon's callers) can then
        // save the record without rights of its own in the state directory.
        if (Succeeded(result)) result = connection_.Execute("PRAGMA journal_mode = WAL");
        // In write-ahead mode FULL syncs the log at each commit, so a committed change survives a
        // power loss.
        if (Succeeded(result)) result = connection_.Execute("PRAGMA synchronous = FULL");
        if (Succeeded(result)) {
            result = connection_.Execute(
                "CREATE TABLE IF NOT EXISTS stored_value (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
        }
        return result;
    }

    // Uncommitted changes are dropped. Writers hold references to the storage, so this cannot run
    // while one of them is alive.
    ~DataStorage() override {
        if (inTransaction_) connection_.Execute("ROLLBACK");
    }

    result_t OpenForWriting(const char* key, IStorageWriter** writer) override {
        if (!ValidKey(key) || !writer) return eInvalidArgument;
        return Guarded([&] {
            // Storing an empty value at once means that opening a writer already replaces the old
            // value, even if Write is never called. The change belongs to the transaction, so
            // Rollback brings the old value back.
            const result_t result = Store(key, {});
            if (Failed(result)) return result;
            *writer = MakeHostObject<StorageWriter>(Ref<DataStorage>(this), key).Detach();
            return sOk;
        });
    }

    result_t RemoveValue(const char* key) override {
        if (!ValidKey(key)) return eInvalidArgument;
        const std::lock_guard guard(lock_);
        result_t result = BeginUnlocked();
        Statement statement;
        if (Succeeded(result)) result = connection_.Prepare("DELETE FROM stored_value WHERE key = ?1", statement);
        if (Failed(result)) return result;
        sqlite3_bind_text(statement.get(), 1, key, -1, SQLITE_TRANSIENT);
        result = ResultFromSqlite(sqlite3_step(statement.get()));
        if (Failed(result)) return result;
        // A DELETE that matches no row still succeeds, so the change count is what tells a missing
        // key from a removed one. The count belongs to the connection and must be read before the
        // lock is released.
        return sqlite3_changes(sqlite3_db_handle(statement.get())) > 0 ? sOk : eNotFound;
    }

    result_t OpenForReading(const char* key, IStorageReader** reader) override {
        if (!ValidKey(key) || !reader) return eInvalidArgument;
        return Guarded([&] {
            // Reads use the same connection as writes and therefore see changes that are not yet
            // committed.
            const std::lock_guard guard(lock_);
            Statement statement;
            result_t result = connection_.Prepare("SELECT value FROM stored_value WHERE key = ?1", statement);
            if (Failed(result)) return result;
            sqlite3_bind_text(statement.get(), 1, key, -1, SQLITE_TRANSIENT);
            const int step = sqlite3_step(statement.get());
            if (step == SQLITE_DONE) return eNotFound;
            if (step != SQLITE_ROW) return ResultFromSqlite(step);
            // The blob pointer is valid only while the statement stays on this row, so the bytes
            // are copied before the statement is finalised. For an empty value SQLite returns null
            // with size 0, which makes an empty vector.
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement.get(), 0));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0));
            *reader = MakeHostObject<StorageReader>(ByteVector(bytes, bytes + size)).Detach();
            return sOk;
        });
    }

    result_t Rollback() override {
        const std::lock_guard guard(lock_);
        if (!inTransaction_) return sOk;
        const result_t result = connection_.Execute("ROLLBACK");
        inTransaction_ = false;
        return result;
    }

    result_t Commit() override {
        const std::lock_guard guard(lock_);
        if (!inTransaction_) return sOk;
        const result_t result = connection_.Execute("COMMIT");
        // A failed COMMIT, for example a busy one, can leave the transaction open. Keeping the
        // flag set lets the caller commit again or roll back.
        if (Succeeded(result)) inTransaction_ = false;
        return result;
    }

    // The whole value of `key`, inside the transaction.
    result_t Store(const std::string& key, const ByteVector& value) {
        const std::lock_guard guard(lock_);
        result_t result = BeginUnlocked();
        // Declared after the guard, so the statement is finalised while the lock is still held.
        Statement statement;
        if (Succeeded(result)) {
            result = connection_.Prepare("INSERT OR REPLACE INTO stored_value (key, value) VALUES (?1, ?2)", statement);
        }
        if (Failed(result)) return result;
        sqlite3_bind_text(statement.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // Binding a null pointer would store SQL NULL, which the NOT NULL column refuses, so an
        // empty value passes a non-null pointer with length 0.
        sqlite3_bind_blob64(statement.get(), 2, value.empty() ? "" : static_cast<const void*>(value.data()),
                            value.size(), SQLITE_TRANSIENT);
        return ResultFromSqlite(sqlite3_step(statement.get()));
    }

private:
    // The caller must hold lock_. IMMEDIATE takes the database's write lock at once, so a conflict
    // with another connection shows up here and not at a later statement.
    result_t BeginUnlocked() {
        if (inTransaction_) return sOk;
        const result_t result = connection_.Execute("BEGIN IMMEDIATE");
        if (Succeeded(result)) inTransaction_ = true;
        return result;
    }

    std::mutex lock_;
    SqliteConnection connection_;
    bool inTransaction_ = false;
};

// Defined after DataStorage because it needs the complete type. Writing "ab" and then "cd" stores
// "ab" first and then "abcd".
result_t StorageWriter::Write(ConstByteRange bytes) {
    if (!bytes.begin && !bytes.Empty()) return eInvalidArgument;
    return Guarded([&] {
        value_.insert(value_.end(), bytes.begin, bytes.end);
        return storage_->Store(key_, value_);
    });
}

}  // namespace

result_t MakeDataStorage(const std::filesystem::path& stateDirectory, Ref<IDataStorage>& storage) {
    return Guarded([&] {
        auto created = MakeHostObject<DataStorage>();
        const result_t result = created->Open(stateDirectory);
        if (Failed(result)) return result;
        // Assigned only after Open succeeds, so the caller's reference is unchanged on failure.
        storage = created;
        return sOk;
    });
}

}  // namespace zel::host
