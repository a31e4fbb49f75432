// The host's data storage (interface id 0x0EECD30A): named values that
// persist in the host's state directory.
#pragma once

#include <cstddef>

#include "zel/object.h"
#include "zel/string.h"

namespace zel {

// Receives the bytes of one value. Use from one thread at a time.
struct IStorageWriter : IObject {
    // Not named by the framework's callers; chosen by this host.
    static constexpr iid_t iid = 0x4B7D21C6;

    // Appends `bytes` to the value, inside the storage's open transaction.
    virtual result_t Write(ConstByteRange bytes) = 0;

protected:
    ~IStorageWriter() = default;
};

// Gives the bytes of one value as they were when it was opened.
struct IStorageReader : IObject {
    static constexpr iid_t iid = 0x4B7D21C7;

    virtual result_t GetSize(std::size_t* size) = 0;
    // Copies up to `capacity` further bytes; *bytesRead is 0 at the end.
    virtual result_t Read(unsigned char* buffer, std::size_t capacity, std::size_t* bytesRead) = 0;

protected:
    ~IStorageReader() = default;
};

// Changes (OpenForWriting, RemoveValue) join one transaction that Commit
// makes durable and Rollback discards; until then other storages do not see
// them, and a host that ends without Commit discards them. Keys are narrow,
// non-empty strings.
// Safe for concurrent use; the transaction is shared by all callers.
struct IDataStorage : IObject {
    static constexpr iid_t iid = 0x0EECD30A;

    // Starts the value `key` anew (empty) and gives its writer (caller owns).
    virtual result_t OpenForWriting(const char* key, IStorageWriter** writer) = 0;
    // Removes `key`; eNotFound when there is no such value.
    virtual result_t RemoveValue(const char* key) = 0;
    // The value's reader (caller owns); eNotFound when there is no such value.
    virtual result_t OpenForReading(const char* key, IStorageReader** reader) = 0;
    // Discards every change since the last Commit; sOk when there is none.
    virtual result_t Rollback() = 0;
    // Makes every change since the last Commit durable; sOk when there is none.
    virtual result_t Commit() = 0;

protected:
    ~IDataStorage() = default;
};

}  // namespace zel
