/*
 * Converts a Superblock to and from its fixed-size on-disk sector. Encoding starts from an
 * all-zero array, writes each field at a fixed little-endian offset and adds the digest last,
 * because it covers everything before it. Decoding tests size, magic, version and digest in that
 * order before it judges the other fields, so a foreign file or format is not reported as
 * corruption. The caller's object is assigned only after the last check has passed.
 */
#include "warden/container/superblock.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "warden/util/little_endian.h"

namespace encryption::warden {

namespace {

// Both the number of bytes hashed and the offset of the digest, which follows directly after them.
constexpr std::size_t checksummedSize = 96;
constexpr std::uint32_t flagKeyBound = 1;

// Hashes the first 96 bytes whatever the span's length, so a caller must have checked that at
// least that many are there.
std::array<unsigned char, SHA256_DIGEST_LENGTH> Checksum(std::span<const unsigned char> bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), checksummedSize, digest.data());
    return digest;
}

}  // namespace

std::array<unsigned char, superblockSize> EncodeSuperblock(const Superblock& superblock) {
    std::array<unsigned char, superblockSize> bytes{};
    std::span<unsigned char> out(bytes);
    std::copy(containerMagic.begin(), containerMagic.end(), bytes.begin());
    StoreLittleEndian<std::uint32_t>(out, 8, formatVersion);
    StoreLittleEndian<std::uint32_t>(out, 12, headerSize);
    StoreLittleEndian<std::uint32_t>(out, 16, headerSectorSize);
    StoreLittleEndian<std::uint32_t>(out, 20, superblock.keyBound ? flagKeyBound : 0);
    StoreLittleEndian<std::uint64_t>(out, 24, superblock.volumeSize);
    std::copy(superblock.salt.begin(), superblock.salt.end(), bytes.begin() + 32);
    std::copy(superblock.keyCheck.begin(), superblock.keyCheck.end(), bytes.begin() + 64);
    const auto checksum = Checksum(bytes);
    std::copy(checksum.begin(), checksum.end(), bytes.begin() + checksummedSize);
    return bytes;
}

zel::result_t DecodeSuperblock(std::span<const unsigned char> bytes, Superblock* superblock) {
    if (bytes.size() < superblockSize) return zel::eInvalidSize;
    if (!std::equal(containerMagic.begin(), containerMagic.end(), bytes.begin())) return zel::eInvalidSignature;
    // Tested before the digest, so a sector of another version yields eInvalidVersion even when
    // its digest would not match either.
    if (LoadLittleEndian<std::uint32_t>(bytes, 8) != formatVersion) return zel::eInvalidVersion;
    const auto checksum = Checksum(bytes);
    if (CRYPTO_memcmp(checksum.data(), bytes.data() + checksummedSize, checksum.size()) != 0)
        return zel::eBasesCorrupted;
    const auto flags = LoadLittleEndian<std::uint32_t>(bytes, 20);
    Superblock decoded;
    decoded.volumeSize = LoadLittleEndian<std::uint64_t>(bytes, 24);
    decoded.keyBound = (flags & flagKeyBound) != 0;
    std::copy_n(bytes.begin() + 32, decoded.salt.size(), decoded.salt.begin());
    std::copy_n(bytes.begin() + 64, decoded.keyCheck.size(), decoded.keyCheck.begin());
    // A matching digest only shows that the bytes are as they were written, so the values are
    // checked too. Unknown flag bits are refused: flags of 3 leave 2 after masking. A volume size
    // of 1000 fails as well, since 1000 % 512 is 488.
    const bool fieldsValid = LoadLittleEndian<std::uint32_t>(bytes, 12) == headerSize &&
                             LoadLittleEndian<std::uint32_t>(bytes, 16) == headerSectorSize &&
                             (flags & ~flagKeyBound) == 0 && decoded.volumeSize != 0 &&
                             decoded.volumeSize % headerSectorSize == 0;
    if (!fieldsValid) return zel::eBasesCorrupted;
    *superblock = decoded;
    return zel::sOk;
}

}  // namespace encryption::warden
