// Secure byte buffers of the module: framework byte vectors in the platform's
// secret memory, zeroed before their memory is given back on every path
// (growth, destruction, failures).
#pragma once

#include <cstddef>

#include "zel/string.h"
#include "zel_platform/secret_bytes.h"

namespace encryption::file_encryption::common {

using zel::platform::SecureZero;

using SecureByteBuffer = zel::vector_t<unsigned char, zel::platform::SecretAllocator<unsigned char>>;

// Zeroes a framework byte vector that a host service filled with secret
// bytes when the scope ends.
class ScopedWipe {
public:
    explicit ScopedWipe(zel::ByteVector& bytes) noexcept : bytes_(bytes) {}
    ~ScopedWipe() { SecureZero(bytes_.data(), bytes_.size()); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    zel::ByteVector& bytes_;
};

}  // namespace encryption::file_encryption::common
