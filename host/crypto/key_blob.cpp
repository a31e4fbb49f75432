/*
 * Turns a key into a self-checking blob and back. The numbers after the signature sit at offsets
 * 4, 8 and 12, the key starts at 16 and the digest follows it, so a 32-byte key gives 16 + 32 + 32
 * = 80 bytes. Decoding writes its outputs only after the checks have passed.
 */
#include "host/crypto/key_blob.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace zel::host {
namespace {

constexpr unsigned char keyBlobSignature[4] = {'Z', 'K', 'E', 'Y'};
constexpr std::uint32_t keyBlobVersion = 1;
constexpr std::size_t headerSize = 16;

// Shifting gives the same byte order on every host: 0x01020304 is stored as 04 03 02 01.
void PutUInt32(std::uint32_t value, unsigned char* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetUInt32(const unsigned char* in) {
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

}  // namespace

void EncodeKeyBlob(std::uint32_t algorithmType, ConstByteRange key, ByteVector& out) {
    const std::size_t keySize = key.Size();
    ReplaceWithZeros(out, headerSize + keySize + SHA256_DIGEST_LENGTH);
    std::memcpy(out.data(), keyBlobSignature, 4);
    PutUInt32(keyBlobVersion, out.data() + 4);
    PutUInt32(algorithmType, out.data() + 8);
    PutUInt32(static_cast<std::uint32_t>(keySize), out.data() + 12);
    std::copy(key.begin, key.end, out.data() + headerSize);
    SHA256(out.data(), headerSize + keySize, out.data() + headerSize + keySize);
}

result_t DecodeKeyBlob(ConstByteRange blob, std::size_t keySize, std::uint32_t* algorithmType, SecureBytes* key) {
    const unsigned char* bytes = blob.begin;
    // This check comes first because the header reads below reach up to offset 15.
    if (blob.Size() < headerSize) return eInvalidSize;
    if (std::memcmp(bytes, keyBlobSignature, 4) != 0) return eInvalidSignature;
    if (GetUInt32(bytes + 4) != keyBlobVersion) return eInvalidVersion;
    // Both the stated and the actual length must match the caller's keySize, which keeps the
    // hashing and copying below inside the blob.
    if (GetUInt32(bytes + 12) != keySize || blob.Size() != headerSize + keySize + SHA256_DIGEST_LENGTH) {
        return eInvalidSize;
    }
    unsigned char check[SHA256_DIGEST_LENGTH];
    SHA256(bytes, headerSize + keySize, check);
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (CRYPTO_memcmp(check, bytes + headerSize + keySize, SHA256_DIGEST_LENGTH) != 0) return eInvalidSignature;
    *algorithmType = GetUInt32(bytes + 8);
    key->assign(bytes + headerSize, bytes + headerSize + keySize);
    return sOk;
}

}  // namespace zel::host
