// A fixed-size byte buffer for key material, zeroed before its memory goes.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <span>

namespace encryption::warden {

// Owns one heap block and overwrites it before release, both on destruction and when a move
// assignment replaces it. Moves hand over the block itself and leave the source empty, so the
// bytes are never duplicated.
class SecureBuffer {
public:
    SecureBuffer() = default;
    // make_unique value-initializes the array, so the buffer starts as zeros.
    explicit SecureBuffer(std::size_t size) : bytes_(std::make_unique<unsigned char[]>(size)), size_(size) {}
    ~SecureBuffer() { Clear(); }
    SecureBuffer(SecureBuffer&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
        // Moving the pointer does not reset the size, and a stale size would make Span() claim
        // bytes behind a null pointer.
        other.size_ = 0;
    }
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        // Without this test a self-move would wipe the buffer.
        if (this != &other) {
            Clear();
            bytes_ = std::move(other.bytes_);
            size_ = other.size_;
            other.size_ = 0;
        }
        return *this;
    }
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    unsigned char* Data() { return bytes_.get(); }
    const unsigned char* Data() const { return bytes_.get(); }
    std::size_t Size() const { return size_; }
    std::span<unsigned char> Span() { return {bytes_.get(), size_}; }
    std::span<const unsigned char> Span() const { return {bytes_.get(), size_}; }

private:
    void Clear() {
        // Needs size_ before it is reset. A plain memset just before the release could be
        // optimized away.
        if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
        bytes_.reset();
        size_ = 0;
    }

    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
};

}  // namespace encryption::warden
