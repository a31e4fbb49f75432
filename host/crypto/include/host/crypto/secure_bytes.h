// Bytes that hold key material: the platform's secret memory, zeroed before it
// is released on every path.
#pragma once

#include <cstddef>

#include "zel/string.h"
#include "zel_platform/secret_bytes.h"

namespace zel::host {

using SecureBytes = zel::platform::SecretBytes;

// Replaces *out by `size` zero bytes, wiping what it held first, so that no
// earlier key bytes stay behind in memory it gives back.
inline void ReplaceWithZeros(ByteVector& out, std::size_t size) {
    zel::platform::SecureZero(out.data(), out.size());
    out.assign(size, 0);
}

}  // namespace zel::host
