// The keys of one container, derived from the key the caller hands over.
//
// HKDF-SHA-256 with the container's salt turns the caller's key (opaque input
// keying material, at least 32 bytes) into the 64-byte AES-256-XTS key and,
// under a different info string, the 32-byte key check value kept in the
// superblock. The check value proves a key without revealing the XTS key.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "zel/result.h"
#include "zel_platform/secret_bytes.h"

namespace encryption::warden {

inline constexpr std::size_t xtsKeySize = 64;
inline constexpr std::size_t keyCheckSize = 32;
inline constexpr std::size_t containerSaltSize = 32;
inline constexpr std::size_t minimumInputKeySize = 32;

using KeyCheckValue = std::array<unsigned char, keyCheckSize>;
using ContainerSalt = std::array<unsigned char, containerSaltSize>;

class ContainerKeys {
public:
    // eInvalidArgument for an input key shorter than minimumInputKeySize.
    static zel::result_t Derive(std::span<const unsigned char> inputKey, const ContainerSalt& salt,
                                ContainerKeys* keys);

    std::span<const unsigned char> XtsKey() const { return xtsKey_; }
    const KeyCheckValue& CheckValue() const { return checkValue_; }
    // Constant-time comparison with a stored check value.
    bool Matches(const KeyCheckValue& stored) const;

private:
    zel::platform::SecretBytes xtsKey_;
    KeyCheckValue checkValue_{};
};

}  // namespace encryption::warden
