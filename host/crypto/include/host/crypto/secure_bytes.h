// Bytes that hold key material: wiped with OPENSSL_cleanse before their memory
// is released, on every path.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <vector>

#include "zel/string.h"

namespace zel::host {

class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : bytes_(size, 0) {}
    SecureBytes(const unsigned char* begin, const unsigned char* end) : bytes_(begin, end) {}
    ~SecureBytes() { Wipe(); }
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    // Wipes what is held, then holds a copy of [begin, end).
    void Assign(const unsigned char* begin, const unsigned char* end) {
        Wipe();
        bytes_.assign(begin, end);
    }

    unsigned char* Data() { return bytes_.data(); }
    const unsigned char* Data() const { return bytes_.data(); }
    std::size_t Size() const { return bytes_.size(); }
    ConstByteRange Range() const { return {bytes_.data(), bytes_.data() + bytes_.size()}; }

private:
    void Wipe() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    std::vector<unsigned char> bytes_;
};

// Replaces *out by `size` zero bytes, wiping what it held first, so that no
// earlier key bytes stay behind in memory it gives back.
inline void ReplaceWithZeros(ByteVector& out, std::size_t size) {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    out.assign(size, 0);
}

}  // namespace zel::host
