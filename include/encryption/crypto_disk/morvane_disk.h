// IMorvaneDisk (interface id 0x912A6B03): one opened disk of the older format.
// The disk closes when its last reference goes. One user at a time.
#pragma once

#include <cstdint>

#include "encryption/crypto_disk/read_disk.h"
#include "zel/object.h"

namespace encryption::file_encryption::crypto_disk {

struct CryptoDiskSettings;

struct IMorvaneDisk : zel::IObject {
    static constexpr zel::iid_t iid = 0x912A6B03;

    // Always sOk: *size is block size times block count, in bytes.
    virtual zel::result_t GetDiskSize(std::uint64_t* size) = 0;

    // Fills the disk's identifier, automatic activation off and its last drive
    // letter (absent when it never had one) into *settings.
    virtual zel::result_t GetDiskMetaData(CryptoDiskSettings* settings) = 0;

    // *reader reads the plain contents from the current position; one
    // reference for the caller. The reader keeps the disk alive.
    virtual zel::result_t GetDiskReader(IReadDisk** reader) = 0;

protected:
    ~IMorvaneDisk() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
