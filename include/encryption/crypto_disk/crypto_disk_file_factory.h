// ICryptoDiskFileFactory (interface id 0x760CF9BC): the only source of disk
// objects. Each operation builds a fresh disk object, initialises it, and
// hands it out only when the initialisation succeeded; the output is set only
// on success, with one reference for the caller.
//
// The factory keeps no state: safe for concurrent use by multiple threads.
#pragma once

#include <cstdint>

#include "encryption/common/crypto_disk_records.h"
#include "encryption/crypto_disk/crypto_disk_file.h"
#include "encryption/crypto_disk/crypto_disk_file_enumerator.h"
#include "encryption/crypto_disk/morvane_disk.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct ICryptoDiskFileFactory : zel::IObject {
    static constexpr zel::iid_t iid = 0x760CF9BC;

    // Starts creating a new container of `size` bytes at `path`; the outcome
    // arrives as an operation event of the returned object.
    virtual zel::result_t CreateNewFile(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                                        const CryptoDiskSettings& settings, ICryptoDiskFile** file) = 0;
    // A disk object for the existing container at `path`, in state Created.
    virtual zel::result_t CreateFileW(zel::ConstString16 path, ICryptoDiskFile** file) = 0;
    // A disk object that stands for the opened older-format disk `legacyDisk`
    // at `path`, ready to be converted or deleted. The object keeps a
    // reference to `legacyDisk`.
    virtual zel::result_t CreateFromLegacy(zel::ConstString16 path, IMorvaneDisk* legacyDisk,
                                           ICryptoDiskFile** file) = 0;
    // A walk over the containers that the driver-side service has mounted.
    virtual zel::result_t GetCryptoDiskFileEnumerator(ICryptoDiskFileEnumerator** enumerator) = 0;

protected:
    ~ICryptoDiskFileFactory() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
