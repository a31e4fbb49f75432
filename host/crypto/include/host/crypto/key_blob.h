// The exported form of a key:
//   "ZKEY" | u32 version 1 | u32 algorithm type | u32 key length | key |
//   SHA-256 of everything before
// (numbers little-endian). The check is what tells a key from the bytes that
// a wrong password decrypts it to.
#pragma once

#include <cstdint>

#include "host/crypto/secure_bytes.h"
#include "zel/result.h"
#include "zel/string.h"

namespace zel::host {

// Writes the blob into `out` (wiping what it held).
void EncodeKeyBlob(std::uint32_t algorithmType, ConstByteRange key, ByteVector& out);

// eInvalidSize, eInvalidSignature or eInvalidVersion for a blob that is not a
// key of `keySize` bytes.
result_t DecodeKeyBlob(ConstByteRange blob, std::size_t keySize, std::uint32_t* algorithmType, SecureBytes* key);

}  // namespace zel::host
