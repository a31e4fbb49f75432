// Secrets of a disk object: passwords kept as protected blobs between a
// public operation and its stage, and plain copies of passwords and keys
// that are zeroed before their memory goes back.
#pragma once

#include "encryption/common/memory_protector.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

// Zeroes `bytes` in a way the compiler cannot drop.
void WipeBytes(void* bytes, std::size_t size) noexcept;

// A byte vector whose content is zeroed when it goes.
class WipedByteVector final {
public:
    WipedByteVector() = default;
    WipedByteVector(const WipedByteVector&) = delete;
    WipedByteVector& operator=(const WipedByteVector&) = delete;
    ~WipedByteVector() { WipeBytes(bytes.data(), bytes.size()); }

    zel::ByteVector bytes;
};

// A plain password (UTF-16 code units and a terminating zero), zeroed when it
// goes.
class PlainPassword final {
public:
    explicit PlainPassword(WipedByteVector&& plain);
    PlainPassword(const PlainPassword&) = delete;
    PlainPassword& operator=(const PlainPassword&) = delete;

    // The zero-terminated password.
    const char16_t* Text() const noexcept;

private:
    WipedByteVector plain_;
};

// The password's code units and a terminating zero, protected in place.
// Throws on a failure of the protector; no plain copy is left behind.
zel::ByteVector ProtectPassword(IMemoryProtector* protector, zel::ConstString16 password);
// The plain password of a blob made by ProtectPassword.
PlainPassword UnprotectPassword(IMemoryProtector* protector, const zel::ByteVector& blob);

}  // namespace encryption::file_encryption::crypto_disk
