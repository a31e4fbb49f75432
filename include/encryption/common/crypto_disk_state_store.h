// ICryptoDiskState (interface id 0xD08478E1): the per-user record of wrong
// password attempts, which locks a disk for a while after too many different
// wrong passwords. ICryptoDiskStateConstruct (0xE49B150D) replaces its
// settings. Both are safe for concurrent use (one lock serialises them).
#pragma once

#include <cstdint>
#include <map>

#include "encryption/common/crypto_disk_records.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct CryptoDiskStateSettings {
    CryptoDiskState state;
    // Per disk, the protected blob of the last wrong password that was counted.
    std::map<DiskId, zel::ByteVector> lastWrongPasswords;
    std::uint32_t attemptLimit = 10;
    std::uint32_t lockTimeMs = 3600000;
};

struct ICryptoDiskState : zel::IObject {
    static constexpr zel::iid_t iid = 0xD08478E1;

    // Counts `password` (zero-terminated) as wrong for the disk, unless it is
    // the wrong password counted last for it; saves the record.
    virtual zel::result_t PasswordIsInvalid(DiskId id, const char16_t* password) = 0;
    // Clears the disk's record.
    virtual zel::result_t PasswordIsValid(DiskId id) = 0;
    // True while the disk is locked by wrong passwords.
    virtual bool IsLocked(DiskId id) = 0;

protected:
    ~ICryptoDiskState() = default;
};

struct ICryptoDiskStateConstruct : zel::IObject {
    static constexpr zel::iid_t iid = 0xE49B150D;

    // Replaces all settings by copies of `settings` and saves the record.
    virtual zel::result_t SetSettings(const CryptoDiskStateSettings& settings) = 0;

protected:
    ~ICryptoDiskStateConstruct() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
