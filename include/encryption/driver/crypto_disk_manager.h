// The driver-side crypto disk service: creates and opens container files.
//
// Paths are in drive-letter form ("Z:\home\ann\vault.cd") and are translated
// through the drive map. All operations are safe for concurrent use.
#pragma once

#include <cstdint>

#include "encryption/driver/crypto_disk.h"
#include "encryption/driver/crypto_disk_enumerator.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::driver {

struct ICryptoDiskManager : zel::IObject {
    static constexpr zel::iid_t iid = 0x20E02DB2;

    // Creates a sparse container file of `size` bytes (an 8192-byte header,
    // then a volume of size - 8192 bytes, a positive multiple of 512) holding
    // `meta` as its meta information, and opens it into *disk.
    // eInvalidSize for a bad size or an oversized blob, eAlreadyExists when the
    // file exists, ePathNotFound when its directory is missing,
    // eInvalidPathName for a path the drive map cannot translate.
    virtual zel::result_t CreateContainer(const char16_t* path, std::uint64_t size, zel::ConstByteRange meta,
                                          ICryptoDisk** disk) = 0;

    // Opens an existing container into *disk. eFileNotFound, eInvalidSize
    // (file shorter than its header or than its volume), eInvalidSignature (not
    // a container), eInvalidVersion (unknown format version), eBasesCorrupted
    // (damaged superblock), eMetaInformationNotFound (no readable meta slot).
    // Opening never writes to the file.
    virtual zel::result_t Create(const char16_t* path, ICryptoDisk** disk) = 0;

    // *enumerator receives a walk over the containers mounted in this host.
    virtual zel::result_t GetEnumerator(ICryptoDiskEnumerator** enumerator) = 0;

protected:
    ~ICryptoDiskManager() = default;
};

}  // namespace encryption::driver
