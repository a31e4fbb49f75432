// Keys of an older-format disk, derived from its password.
//
// PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes, the header's salt and
// iteration count gives 96 bytes: the first 64 are the AES-256-XTS key of the
// blocks, the last 32 the verifier key. The header's verifier is
// HMAC-SHA-256(verifier key, header bytes 0 to 87), so a check of the password
// reveals nothing about the block key and also covers the header's fields.
#pragma once

#include <array>
#include <cstdint>

#include "format/legacy_disk_header.h"
#include "format/secure_bytes.h"

namespace encryption::legacy_disk {

class LegacyDiskKey final {
public:
    // Throws LegacyDiskError(errorGeneralFailure) when the derivation fails.
    LegacyDiskKey(const SecureBytes& passwordUtf8, const LegacyDiskHeader& header);

    // The verifier that `header` (with this key's salt) must carry.
    std::array<std::uint8_t, verifierSize> Verifier(const LegacyDiskHeader& header) const;
    // Compares in constant time.
    bool Verifies(const LegacyDiskHeader& header) const;

    // 64 bytes: the two AES-256 keys of XTS.
    const std::uint8_t* BlockKey() const { return keys_.data(); }

private:
    SecureBytes keys_;
};

}  // namespace encryption::legacy_disk
