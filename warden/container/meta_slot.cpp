/*
 * Converts a meta blob to and from its fixed-size slot. Bytes 0-7 hold the magic, 8-15 the
 * sequence, 16-19 the blob length, 20-23 zero, 24-55 a SHA-256 checksum, and the blob starts at
 * 56. Encoder and decoder share the checksum routine, so a change to the layout must reach both.
 */
#include "warden/container/meta_slot.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "warden/util/little_endian.h"

namespace encryption::warden {

namespace {

constexpr std::size_t fixedFieldsSize = 24;
constexpr std::size_t checksumSize = 32;

// Covers the first 24 bytes and the blob, but not the padding after it. fixedFields may be the
// whole slot, as only its start is read.
std::array<unsigned char, checksumSize> Checksum(std::span<const unsigned char> fixedFields,
                                                 std::span<const unsigned char> blob) {
    std::array<unsigned char, checksumSize> digest{};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned int length = 0;
    const bool hashed = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(context, fixedFields.data(), fixedFieldsSize) == 1 &&
                        EVP_DigestUpdate(context, blob.data(), blob.size()) == 1 &&
                        EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    // A failed hash leaves the digest zero, which no written slot carries.
    if (!hashed) digest.fill(0);
    return digest;
}

}  // namespace

zel::result_t EncodeMetaSlot(std::uint64_t sequence, std::span<const unsigned char> blob, zel::ByteVector* out) {
    if (blob.size() > maximumMetaSize) return zel::eInvalidSize;
    // Zero filling also sets bytes 20-23, which the decoder requires to be zero.
    zel::ByteVector bytes(metaSlotSize, 0);
    std::span<unsigned char> slot(bytes);
    std::copy(metaSlotMagic.begin(), metaSlotMagic.end(), bytes.begin());
    StoreLittleEndian<std::uint64_t>(slot, 8, sequence);
    StoreLittleEndian<std::uint32_t>(slot, 16, static_cast<std::uint32_t>(blob.size()));
    std::copy(blob.begin(), blob.end(), bytes.begin() + metaSlotPreambleSize);
    // Must follow the stores above, since it hashes the magic, sequence and length.
    const auto checksum = Checksum(slot, blob);
    std::copy(checksum.begin(), checksum.end(), bytes.begin() + fixedFieldsSize);
    *out = std::move(bytes);
    return zel::sOk;
}

zel::result_t DecodeMetaSlot(std::span<const unsigned char> bytes, MetaSlot* slot) {
    if (bytes.size() < metaSlotSize) return zel::eInvalidSize;
    if (!std::equal(metaSlotMagic.begin(), metaSlotMagic.end(), bytes.begin())) return zel::eMetaInformationNotFound;
    const auto length = LoadLittleEndian<std::uint32_t>(bytes, 16);
    // The length comes from the file, so it is limited to 3528 (3584 - 56) before it sizes the
    // subspan.
    if (length > maximumMetaSize || LoadLittleEndian<std::uint32_t>(bytes, 20) != 0)
        return zel::eMetaInformationNotFound;
    const auto blob = bytes.subspan(metaSlotPreambleSize, length);
    const auto checksum = Checksum(bytes, blob);
    if (CRYPTO_memcmp(checksum.data(), bytes.data() + fixedFieldsSize, checksumSize) != 0)
        return zel::eMetaInformationNotFound;
    // The caller's slot changes only after the checks have passed.
    slot->sequence = LoadLittleEndian<std::uint64_t>(bytes, 8);
    slot->blob.assign(blob.begin(), blob.end());
    return zel::sOk;
}

}  // namespace encryption::warden
