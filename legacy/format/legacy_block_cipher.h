// AES-256-XTS over the blocks of an older-format disk: each block is one data
// unit, its 64-bit index (little-endian, zero-extended to 16 bytes) the tweak.
#pragma once

#include <cstdint>
#include <memory>

#include <openssl/evp.h>

namespace encryption::legacy_disk {

class LegacyBlockCipher final {
public:
    enum class Direction { encrypt, decrypt };

    // `key` points at the 64-byte block key. Throws LegacyDiskError.
    LegacyBlockCipher(const std::uint8_t* key, Direction direction);

    // Transforms `blockCount` blocks of `blockSize` bytes in place; the first
    // is block `firstBlock` of the disk. Throws LegacyDiskError.
    void Transform(std::uint8_t* blocks, std::uint64_t firstBlock, std::uint64_t blockCount, std::uint32_t blockSize);

private:
    struct ContextDeleter {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context_;
};

}  // namespace encryption::legacy_disk
