/*
 * Encrypts or decrypts runs of disk blocks in place through one OpenSSL context. The constructor
 * sets the key and direction once, and Transform then changes only the tweak before each block.
 * Since every block alters the context, two threads must not use one object at the same time.
 */
#include "format/legacy_block_cipher.h"

#include <array>

#include "format/legacy_disk_error.h"

namespace encryption::legacy_disk {
namespace {

void Fail(const char* what) { throw LegacyDiskError(errorGeneralFailure, what); }

std::array<std::uint8_t, 16> TweakOf(std::uint64_t blockIndex) {
    std::array<std::uint8_t, 16> tweak{};
    // Lowest byte first: block 0x0102 gives 02 01 and then fourteen zero bytes.
    for (std::size_t index = 0; index < 8; ++index) tweak[index] = static_cast<std::uint8_t>(blockIndex >> (8 * index));
    return tweak;
}

}  // namespace

LegacyBlockCipher::LegacyBlockCipher(const std::uint8_t* key, Direction direction) : context_(EVP_CIPHER_CTX_new()) {
    if (!context_) Fail("Cipher context allocation failed");
    const int encrypt = direction == Direction::encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(context_.get(), EVP_aes_256_xts(), nullptr, key, nullptr, encrypt) != 1) {
        Fail("Block cipher initialisation failed");
    }
}

void LegacyBlockCipher::Transform(std::uint8_t* blocks, std::uint64_t firstBlock, std::uint64_t blockCount,
                                  std::uint32_t blockSize) {
    for (std::uint64_t index = 0; index < blockCount; ++index) {
        std::uint8_t* block = blocks + index * blockSize;
        const auto tweak = TweakOf(firstBlock + index);
        int written = 0;
        // The null cipher and key and the -1 keep what the constructor set, so only the tweak is
        // replaced. XTS needs at least 16 bytes per call, which the header's minimum block size
        // ensures.
        if (EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, tweak.data(), -1) != 1 ||
            EVP_CipherUpdate(context_.get(), block, &written, block, static_cast<int>(blockSize)) != 1 ||
            written != static_cast<int>(blockSize)) {
            Fail("Block cipher failed");
        }
    }
}

}  // namespace encryption::legacy_disk
