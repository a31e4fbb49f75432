// Secure byte buffers: vectors whose bytes are overwritten with zeros before
// their memory is given back, on every path (growth, destruction, failures).
#pragma once

#include <cstddef>
#include <memory>

#include "zel/string.h"

namespace encryption::file_encryption::common {

// Overwrites the bytes so that the compiler cannot drop the stores.
inline void SecureZero(void* bytes, std::size_t size) noexcept {
    auto* volatile target = static_cast<volatile unsigned char*>(bytes);
    for (std::size_t index = 0; index < size; ++index) target[index] = 0;
}

template <class T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* memory, std::size_t count) noexcept {
        SecureZero(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureByteBuffer = zel::vector_t<unsigned char, ZeroingAllocator<unsigned char>>;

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
