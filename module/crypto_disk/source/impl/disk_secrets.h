// Passwords of a disk object: kept as protected blobs between a public
// operation and its stage, unprotected into zeroing buffers only while a
// context is derived from them.
#pragma once

#include "encryption/common/memory_protector.h"
#include "encryption/common/secure_buffer.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

// A plain password: its UTF-16 code units and a terminating zero.
class PlainPassword final {
public:
    // Throws CheckFailedException when `plain` holds no terminated UTF-16 text.
    explicit PlainPassword(common::SecureByteBuffer plain);
    PlainPassword(const PlainPassword&) = delete;
    PlainPassword& operator=(const PlainPassword&) = delete;

    const char16_t* Text() const noexcept { return reinterpret_cast<const char16_t*>(plain_.data()); }

private:
    common::SecureByteBuffer plain_;
};

// The password's code units and a terminating zero, protected in place.
zel::ByteVector ProtectPassword(IMemoryProtector* protector, zel::ConstString16 password);
// The plain password of a blob made by ProtectPassword.
PlainPassword UnprotectPassword(IMemoryProtector* protector, const zel::ByteVector& blob);

}  // namespace encryption::file_encryption::crypto_disk
