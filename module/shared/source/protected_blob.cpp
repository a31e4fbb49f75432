/*
 * Keeps byte strings of any length in protected form, although the protection works on whole
 * 8-byte blocks. Protecting pads a copy and encrypts it in place; unprotecting decrypts a copy and
 * cuts the padding off. Plain copies live in SecureByteBuffer, and outputs are assigned only after
 * every step has succeeded.
 */
#include "encryption/common/protected_blob.h"

#include <algorithm>

#include "frame/check.h"

namespace encryption::file_encryption::common::detail {
namespace {

zel::MutableByteRange RangeOf(SecureByteBuffer& bytes) { return {bytes.data(), bytes.data() + bytes.size()}; }

}  // namespace

SecureByteBuffer PadBlob(zel::ConstByteRange plain) {
    const std::size_t plainSize = plain.Size();
    // Gives 2 to 9 bytes and a total that is a multiple of 8: 5 bytes get 3, 7 get 9 (16 in all),
    // and empty input gets 8. The last byte records the count.
    const std::size_t padding = 9 - ((plainSize + 1) % 8);
    SecureByteBuffer blob(plainSize + padding, 0);
    std::copy(plain.begin, plain.end, blob.begin());
    blob.back() = static_cast<unsigned char>(padding);
    return blob;
}

void ShrinkBlob(SecureByteBuffer& blob) {
    // Keeps the subtraction below from wrapping around.
    if (blob.empty() || blob.back() > blob.size()) ZEL_THROW_RESULT(zel::eInvalidSize, "Invalid padding.");
    blob.resize(blob.size() - blob.back());
}

void ProtectMemory(zel::ConstByteRange plain, IMemoryProtector* protector, zel::ByteVector& out) {
    SecureByteBuffer blob = PadBlob(plain);
    const zel::MutableByteRange range = RangeOf(blob);
    ZEL_CHECK_RESULT(protector->ProtectMemory(&range, memoryProtectSameProcess));
    out.assign(blob.begin(), blob.end());
}

void UnprotectMemory(zel::ConstByteRange protectedBytes, IMemoryProtector* protector, SecureByteBuffer& out) {
    SecureByteBuffer blob(protectedBytes.begin, protectedBytes.end);
    const zel::MutableByteRange range = RangeOf(blob);
    ZEL_CHECK_RESULT(protector->UnprotectMemory(&range, memoryProtectSameProcess));
    ShrinkBlob(blob);
    out = std::move(blob);
}

SecureByteBuffer UnprotectBlob(const zel::ByteVector& blob, IMemoryProtector* protector) {
    SecureByteBuffer plain;
    UnprotectMemory(blob, protector, plain);
    return plain;
}

// Compares the decrypted contents, so a failure to unprotect either blob throws instead of
// returning false.
bool ProtectedBlobsEqual(const zel::ByteVector& first, const zel::ByteVector& second, IMemoryProtector* protector) {
    const SecureByteBuffer firstPlain = UnprotectBlob(first, protector);
    const SecureByteBuffer secondPlain = UnprotectBlob(second, protector);
    return firstPlain == secondPlain;
}

}  // namespace encryption::file_encryption::common::detail
