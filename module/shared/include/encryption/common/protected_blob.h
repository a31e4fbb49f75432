// Protected blobs: plain bytes padded to a multiple of 8 and protected in
// place by IMemoryProtector, so that passwords are not readable in memory
// between the operation that takes them and the stage that uses them.
//
// Padding of n plain bytes: p = 9 - ((n + 1) mod 8) bytes (2 to 9), p - 1
// zeros and then one byte holding p. Plain copies live in secure buffers. All
// operations raise zel exceptions on failure.
#pragma once

#include "encryption/common/memory_protector.h"
#include "encryption/common/secure_buffer.h"
#include "zel/string.h"

namespace encryption::file_encryption::common::detail {

SecureByteBuffer PadBlob(zel::ConstByteRange plain);
// Cuts the padding; 0x8000005C ("Invalid size") for an empty buffer or a
// padding byte larger than the buffer.
void ShrinkBlob(SecureByteBuffer& blob);

// The protected blob of `plain` into `out` (its previous content released).
void ProtectMemory(zel::ConstByteRange plain, IMemoryProtector* protector, zel::ByteVector& out);
// The plain bytes of a protected blob into `out`.
void UnprotectMemory(zel::ConstByteRange protectedBytes, IMemoryProtector* protector, SecureByteBuffer& out);
SecureByteBuffer UnprotectBlob(const zel::ByteVector& blob, IMemoryProtector* protector);
// True when both blobs hold the same plain bytes.
bool ProtectedBlobsEqual(const zel::ByteVector& first, const zel::ByteVector& second, IMemoryProtector* protector);

}  // namespace encryption::file_encryption::common::detail
