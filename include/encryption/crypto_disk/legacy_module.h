// The contract of the older-format module "encryption_crypto_disk_legacy.dll":
// its five exports (C linkage) and the 40-byte meta data record.
//
// A disk handle is an opaque 32-bit value from OpenDisk; 0 is never a valid
// handle. A false (0) return leaves the reason in the calling thread's last
// error. The module may be used from several threads; one handle is meant for
// one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace encryption::file_encryption::crypto_disk {

inline constexpr const char16_t* legacyModuleName = u"encryption_crypto_disk_legacy.dll";

// Filled by GetDiskMetaData; the caller sets recordSize to 40 first.
// Little-endian, packed as laid out here.
#pragma pack(push, 1)
struct LegacyDiskMetaData {
    std::uint32_t recordSize;
    std::uint32_t blockSize;   // bytes per block, never 0
    std::uint64_t blockCount;  // never 0
    char lastDriveLetter;      // narrow character; 0 when the disk was never mounted
    std::uint8_t reserved1[3];
    std::uint8_t diskId[16];
    std::uint8_t reserved2[4];
};
#pragma pack(pop)
static_assert(sizeof(LegacyDiskMetaData) == 40);
static_assert(offsetof(LegacyDiskMetaData, blockCount) == 8);
static_assert(offsetof(LegacyDiskMetaData, lastDriveLetter) == 16);
static_assert(offsetof(LegacyDiskMetaData, diskId) == 20);

inline constexpr std::uint32_t legacyDiskMetaDataSize = sizeof(LegacyDiskMetaData);

}  // namespace encryption::file_encryption::crypto_disk

extern "C" {
// Opens the disk at `path` (zero-terminated UTF-16, drive-letter form) with
// `password` (zero-terminated UTF-16). True: *diskHandle is set. False: the
// last error is 1323 for a wrong password, another Windows error otherwise;
// when *bufferSize is then above 0, *buffer holds a module-allocated UTF-8
// text that tells the reason, which the caller releases with MVRFreeMemory.
using LegacyOpenDiskFunction = std::int32_t (*)(const char16_t* path, const char16_t* password,
                                                std::uint32_t* diskHandle, void** buffer, std::uint32_t* bufferSize);
// Fills *metaData (recordSize must be at least 40).
using LegacyGetDiskMetaDataFunction =
    std::int32_t (*)(std::uint32_t diskHandle, encryption::file_encryption::crypto_disk::LegacyDiskMetaData* metaData);
// Reads up to `blockCount` plain blocks from `firstBlock` into `buffer`, which
// holds blockCount * blockSize bytes. True: *blocksRead blocks are there (fewer
// than asked at the end of the disk or of a shortened file, never 0 when at
// least one was asked).
using LegacyReadDiskFunction = std::int32_t (*)(std::uint32_t diskHandle, std::uint64_t firstBlock,
                                                std::uint32_t blockCount, std::uint32_t* blocksRead, void* buffer);
// Ends the handle.
using LegacyCloseDiskFunction = std::int32_t (*)(std::uint32_t diskHandle);
// Releases a buffer that OpenDisk handed out; null is ignored.
using LegacyFreeMemoryFunction = void (*)(void* buffer);
}
