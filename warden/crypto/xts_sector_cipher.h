// AES-256-XTS over 512-byte sectors, the sector number (little-endian, 128
// bits) as tweak, as IEEE 1619 defines for data units.
//
// REQUIRES: external synchronization (one OpenSSL context per direction).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zel/result.h"

namespace encryption::warden {

inline constexpr std::size_t sectorSize = 512;

class XtsSectorCipher {
public:
    // `key` is the 64-byte XTS key (two AES-256 keys). eInvalidArgument for
    // another length or a key whose halves are equal.
    static zel::result_t Create(std::span<const unsigned char> key, std::unique_ptr<XtsSectorCipher>* cipher);
    // A cipher of the same key with contexts of its own, for another thread.
    zel::result_t Clone(std::unique_ptr<XtsSectorCipher>* copy) const;

    // Both take whole sectors: in.size() == out.size(), a multiple of
    // sectorSize; in and out may be the same buffer. `firstSector` is the
    // number of the first one.
    zel::result_t Encrypt(std::uint64_t firstSector, std::span<const unsigned char> in, std::span<unsigned char> out);
    zel::result_t Decrypt(std::uint64_t firstSector, std::span<const unsigned char> in, std::span<unsigned char> out);

private:
    struct ContextDeleter {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

    XtsSectorCipher(Context encryption, Context decryption)
        : encryption_(std::move(encryption)), decryption_(std::move(decryption)) {}
    static zel::result_t Run(EVP_CIPHER_CTX* context, std::uint64_t firstSector, std::span<const unsigned char> in,
                             std::span<unsigned char> out);

    Context encryption_;
    Context decryption_;
};

}  // namespace encryption::warden
