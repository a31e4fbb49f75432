// One opened older-format disk: its file, its checked header and its key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "encryption/crypto_disk/legacy_module.h"
#include "format/legacy_disk_header.h"
#include "format/legacy_disk_key.h"
#include "format/secure_bytes.h"
#include "zel_platform/unique_fd.h"

namespace encryption::legacy_disk {

class LegacyDisk final {
public:
    // Opens the file at `posixPath` and checks its header, then the password.
    // Throws LegacyDiskError (errorWrongPassword for a wrong password, the
    // format's errors of DecodeHeader, the file's errors mapped from errno).
    static std::shared_ptr<LegacyDisk> Open(const std::string& posixPath, const SecureBytes& passwordUtf8);

    LegacyDisk(const LegacyDisk&) = delete;
    LegacyDisk& operator=(const LegacyDisk&) = delete;
    ~LegacyDisk();

    // Throws errorInvalidParameter for a record smaller than 40 bytes.
    void FillMetaData(file_encryption::crypto_disk::LegacyDiskMetaData& metaData) const;

    // Reads and decrypts up to `blockCount` blocks from `firstBlock` into
    // `buffer`; returns the blocks read, fewer at the end of the disk or of a
    // file shortened since the open. Safe for concurrent use.
    // Throws errorInvalidParameter for a first block beyond the disk,
    // errorHandleEof when not one block could be read, errno errors.
    std::uint32_t Read(std::uint64_t firstBlock, std::uint32_t blockCount, std::uint8_t* buffer) const;

private:
    LegacyDisk(zel::platform::UniqueFd file, const LegacyDiskHeader& header, std::unique_ptr<LegacyDiskKey> key);

    std::uint64_t ReadBytes(std::uint8_t* buffer, std::uint64_t size, std::uint64_t offset) const;

    zel::platform::UniqueFd file_;
    LegacyDiskHeader header_;
    std::unique_ptr<LegacyDiskKey> key_;
};

}  // namespace encryption::legacy_disk
