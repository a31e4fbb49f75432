#include "impl/disk_secrets.h"

#include <cstring>

#include "encryption/common/protected_blob.h"
#include "frame/check.h"

namespace encryption::file_encryption::crypto_disk {

void WipeBytes(void* bytes, std::size_t size) noexcept {
    auto* cursor = static_cast<volatile unsigned char*>(bytes);
    for (std::size_t index = 0; index < size; ++index) cursor[index] = 0;
}

PlainPassword::PlainPassword(WipedByteVector&& plain) {
    plain_.bytes = std::move(plain.bytes);
    ZEL_CHECK(plain_.bytes.size() >= sizeof(char16_t) && plain_.bytes.size() % sizeof(char16_t) == 0,
              "Malformed protected password.");
    ZEL_CHECK(plain_.bytes[plain_.bytes.size() - 1] == 0 && plain_.bytes[plain_.bytes.size() - 2] == 0,
              "Protected password without terminating zero.");
}

const char16_t* PlainPassword::Text() const noexcept {
    return reinterpret_cast<const char16_t*>(plain_.bytes.data());
}

zel::ByteVector ProtectPassword(IMemoryProtector* protector, zel::ConstString16 password) {
    WipedByteVector plain;
    plain.bytes.resize((password.length + 1) * sizeof(char16_t));
    if (password.length) std::memcpy(plain.bytes.data(), password.text, password.length * sizeof(char16_t));
    zel::ByteVector blob;
    common::detail::ProtectMemory(zel::ConstByteRange(plain.bytes), protector, blob);
    return blob;
}

PlainPassword UnprotectPassword(IMemoryProtector* protector, const zel::ByteVector& blob) {
    WipedByteVector plain;
    common::detail::UnprotectMemory(zel::ConstByteRange(blob), protector, plain.bytes);
    return PlainPassword(std::move(plain));
}

}  // namespace encryption::file_encryption::crypto_disk
