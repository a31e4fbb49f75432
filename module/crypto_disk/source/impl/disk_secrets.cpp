/*
 * Turns a password into a protected blob and back; both directions rely on the terminating zero
 * that ProtectPassword appends and the PlainPassword constructor checks.
 */
#include "impl/disk_secrets.h"

#include <cstring>

#include "encryption/common/protected_blob.h"
#include "frame/check.h"

namespace encryption::file_encryption::crypto_disk {

PlainPassword::PlainPassword(common::SecureByteBuffer plain) : plain_(std::move(plain)) {
    const std::size_t size = plain_.size();
    // The size test comes first, since the two index expressions need at least two bytes. An empty
    // password passes with exactly its zero unit.
    ZEL_CHECK(size >= sizeof(char16_t) && size % sizeof(char16_t) == 0 && plain_[size - 1] == 0 &&
                  plain_[size - 2] == 0,
              "Protected password without terminating zero.");
}

zel::ByteVector ProtectPassword(IMemoryProtector* protector, zel::ConstString16 password) {
    common::SecureByteBuffer plain((password.length + 1) * sizeof(char16_t), 0);
    // The buffer starts zeroed, so copying just the text leaves the terminator in place.
    if (password.length) std::memcpy(plain.data(), password.text, password.length * sizeof(char16_t));
    zel::ByteVector blob;
    common::detail::ProtectMemory(zel::ConstByteRange(plain), protector, blob);
    return blob;
}

PlainPassword UnprotectPassword(IMemoryProtector* protector, const zel::ByteVector& blob) {
    return PlainPassword(common::detail::UnprotectBlob(blob, protector));
}

}  // namespace encryption::file_encryption::crypto_disk
