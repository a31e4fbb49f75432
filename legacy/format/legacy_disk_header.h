// The header of an older-format disk (version 1). All numbers little-endian.
//
//   offset size field
//        0    8 magic "ZLGYDISK"
//        8    4 format version, 1
//       12    4 data offset, 512: block 0 starts there
//       16    4 block size in bytes, 16 to 1048576
//       20    4 PBKDF2 iteration count, 1000 to 10000000
//       24    8 block count, at least 1
//       32   16 disk identifier
//       48    1 drive letter of the last mount (ASCII), 0 when none
//       49    7 zero
//       56   32 salt
//       88   32 password verifier: HMAC-SHA-256 over bytes 0 to 87 with the
//              verifier key (see legacy_disk_key.h)
//      120  392 zero
//
// Block i occupies bytes [512 + i * block size, 512 + (i + 1) * block size).
#pragma once

#include <array>
#include <cstdint>

namespace encryption::legacy_disk {

inline constexpr std::array<std::uint8_t, 8> headerMagic = {'Z', 'L', 'G', 'Y', 'D', 'I', 'S', 'K'};
inline constexpr std::uint32_t formatVersion = 1;
inline constexpr std::uint32_t headerSize = 512;
inline constexpr std::uint32_t minimumBlockSize = 16;
inline constexpr std::uint32_t maximumBlockSize = 1048576;
inline constexpr std::uint32_t minimumIterations = 1000;
inline constexpr std::uint32_t maximumIterations = 10000000;
inline constexpr std::uint32_t saltSize = 32;
inline constexpr std::uint32_t verifierSize = 32;
// The bytes the verifier covers.
inline constexpr std::uint32_t verifiedHeaderSize = 88;

using DiskId = std::array<std::uint8_t, 16>;
using HeaderBytes = std::array<std::uint8_t, headerSize>;

struct LegacyDiskHeader {
    std::uint32_t blockSize = 0;
    std::uint32_t iterations = 0;
    std::uint64_t blockCount = 0;
    DiskId diskId{};
    char lastDriveLetter = 0;
    std::array<std::uint8_t, saltSize> salt{};
    std::array<std::uint8_t, verifierSize> verifier{};

    std::uint64_t DataSize() const { return blockCount * blockSize; }
};

// The header's bytes; the verifier field is taken as it stands.
HeaderBytes EncodeHeader(const LegacyDiskHeader& header);

// Parses and checks a header read from the start of a file of `fileSize`
// bytes (`available` bytes of it were read, at most headerSize). Throws
// LegacyDiskError: errorBadFormat when it is no disk of this format,
// errorNotSupported for another version, errorHandleEof when the file is
// shorter than the header or its blocks, errorFileCorrupt for fields out of
// range.
LegacyDiskHeader DecodeHeader(const std::uint8_t* bytes, std::uint32_t available, std::uint64_t fileSize);

// Throws errorFileCorrupt (naming the field) when a field is out of range.
void CheckHeaderFields(const LegacyDiskHeader& header);

}  // namespace encryption::legacy_disk
