/*
 * Encrypts and decrypts runs of whole sectors with two OpenSSL contexts, one keyed for each
 * direction. Create sets the key once, and Clone copies the keyed contexts, so it needs no key
 * bytes. Encrypt and Decrypt differ only in the context they pass to Run, which sets a fresh tweak
 * in it for each sector. That change to the context is why calls on one object must not overlap.
 */
#include "warden/crypto/xts_sector_cipher.h"

#include <openssl/crypto.h>

#include <array>
#include <new>

namespace encryption::warden {

namespace {

constexpr std::size_t xtsKeyLength = 64;

// Puts the sector number in the low 8 bytes, lowest byte first, and leaves the upper 8 zero.
// Sector 258 (0x0102) gives 2, 1, then zeros.
std::array<unsigned char, 16> Tweak(std::uint64_t sector) {
    std::array<unsigned char, 16> tweak{};
    for (std::size_t index = 0; index < 8; ++index) tweak[index] = static_cast<unsigned char>(sector >> (8 * index));
    return tweak;
}

}  // namespace

zel::result_t XtsSectorCipher::Create(std::span<const unsigned char> key, std::unique_ptr<XtsSectorCipher>* cipher) {
    // The length test must come first, as the comparison reads 64 bytes. XTS relies on its two
    // halves being different keys.
    if (key.size() != xtsKeyLength || CRYPTO_memcmp(key.data(), key.data() + xtsKeyLength / 2, xtsKeyLength / 2) == 0)
        return zel::eInvalidArgument;
    Context encryption(EVP_CIPHER_CTX_new());
    Context decryption(EVP_CIPHER_CTX_new());
    if (!encryption || !decryption) return zel::eOutOfMemory;
    if (EVP_EncryptInit_ex(encryption.get(), EVP_aes_256_xts(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(decryption.get(), EVP_aes_256_xts(), nullptr, key.data(), nullptr) != 1)
        return zel::eInvalidArgument;
    // The nothrow form turns a failed allocation into a null pointer, which the next line reports.
    cipher->reset(new (std::nothrow) XtsSectorCipher(std::move(encryption), std::move(decryption)));
    return *cipher ? zel::sOk : zel::eOutOfMemory;
}

zel::result_t XtsSectorCipher::Clone(std::unique_ptr<XtsSectorCipher>* copy) const {
    Context encryption(EVP_CIPHER_CTX_new());
    Context decryption(EVP_CIPHER_CTX_new());
    if (!encryption || !decryption) return zel::eOutOfMemory;
    if (EVP_CIPHER_CTX_copy(encryption.get(), encryption_.get()) != 1 ||
        EVP_CIPHER_CTX_copy(decryption.get(), decryption_.get()) != 1)
        return zel::eUnexpected;
    copy->reset(new (std::nothrow) XtsSectorCipher(std::move(encryption), std::move(decryption)));
    return *copy ? zel::sOk : zel::eOutOfMemory;
}

zel::result_t XtsSectorCipher::Encrypt(std::uint64_t firstSector, std::span<const unsigned char> in,
                                       std::span<unsigned char> out) {
    return Run(encryption_.get(), firstSector, in, out);
}

zel::result_t XtsSectorCipher::Decrypt(std::uint64_t firstSector, std::span<const unsigned char> in,
                                       std::span<unsigned char> out) {
    return Run(decryption_.get(), firstSector, in, out);
}

zel::result_t XtsSectorCipher::Run(EVP_CIPHER_CTX* context, std::uint64_t firstSector,
                                   std::span<const unsigned char> in, std::span<unsigned char> out) {
    // Empty input passes this test and succeeds without touching the context.
    if (in.size() != out.size() || in.size() % sectorSize != 0) return zel::eInvalidArgument;
    for (std::size_t offset = 0; offset < in.size(); offset += sectorSize) {
        // With firstSector 10, the data at offset 1024 belongs to sector 10 + 1024 / 512 = 12.
        const auto tweak = Tweak(firstSector + offset / sectorSize);
        int written = 0;
        // Null cipher and key with -1 keep the key and direction and replace only the tweak. A
        // single update over the whole buffer would treat it as one data unit under one tweak. If
        // a sector fails, the sectors before it are already in `out`.
        if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, tweak.data(), -1) != 1 ||
            EVP_CipherUpdate(context, out.data() + offset, &written, in.data() + offset, sectorSize) != 1 ||
            written != static_cast<int>(sectorSize))
            return zel::eUnexpected;
    }
    return zel::sOk;
}

}  // namespace encryption::warden
