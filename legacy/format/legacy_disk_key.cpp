/*
 * Derives the disk's keys from the password and checks them against the header. One derivation in
 * the constructor fills keys_ with the block key followed by the verifier key; Verifier and
 * Verifies then only read it.
 */
#include "format/legacy_disk_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "format/legacy_disk_error.h"

namespace encryption::legacy_disk {
namespace {

constexpr std::size_t blockKeySize = 64;
constexpr std::size_t verifierKeySize = 32;

}  // namespace

LegacyDiskKey::LegacyDiskKey(const SecureBytes& passwordUtf8, const LegacyDiskHeader& header)
    : keys_(blockKeySize + verifierKeySize) {
    // A null password pointer is not accepted by every provider, even for length 0.
    static const char empty = 0;
    const char* password = passwordUtf8.size() ? reinterpret_cast<const char*>(passwordUtf8.data()) : &empty;
    // Only the salt and iteration count are taken from the header. The cast of the count to int
    // relies on a checked header, where it is at most 10000000.
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(passwordUtf8.size()), header.salt.data(),
                          static_cast<int>(header.salt.size()), static_cast<int>(header.iterations), EVP_sha256(),
                          static_cast<int>(keys_.size()), keys_.data()) != 1) {
        throw LegacyDiskError(errorGeneralFailure, "Password derivation failed");
    }
}

std::array<std::uint8_t, verifierSize> LegacyDiskKey::Verifier(const LegacyDiskHeader& header) const {
    // The stored verifier is encoded too, but it starts at byte 88, where the HMAC input ends, so
    // it does not affect the result.
    const HeaderBytes bytes = EncodeHeader(header);
    std::array<std::uint8_t, verifierSize> verifier{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), keys_.data() + blockKeySize, static_cast<int>(verifierKeySize), bytes.data(),
              verifiedHeaderSize, verifier.data(), &length) ||
        length != verifier.size()) {
        throw LegacyDiskError(errorGeneralFailure, "Password verifier computation failed");
    }
    return verifier;
}

bool LegacyDiskKey::Verifies(const LegacyDiskHeader& header) const {
    const auto expected = Verifier(header);
    // False means either a wrong password or a changed header field; the two cannot be told apart
    // here.
    return CRYPTO_memcmp(expected.data(), header.verifier.data(), expected.size()) == 0;
}

}  // namespace encryption::legacy_disk
