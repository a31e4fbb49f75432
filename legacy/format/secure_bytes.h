// A byte buffer for keys and passwords that overwrites its bytes with zeros
// before its memory goes back, on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace encryption::legacy_disk {

class SecureBytes final {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : bytes_(size) {}
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        Clear();
        bytes_ = std::move(other.bytes_);
        return *this;
    }
    ~SecureBytes() { Clear(); }

    // Appends without reallocating a copy that would escape the wiping.
    void Reserve(std::size_t capacity) {
        if (capacity <= bytes_.capacity()) return;
        std::vector<std::uint8_t> larger;
        larger.reserve(capacity);
        larger.assign(bytes_.begin(), bytes_.end());
        Clear();
        bytes_ = std::move(larger);
    }
    void Append(std::uint8_t byte) {
        if (bytes_.size() == bytes_.capacity()) Reserve(bytes_.capacity() * 2 + 32);
        bytes_.push_back(byte);
    }
    void Clear() noexcept {
        if (!bytes_.empty() || bytes_.capacity()) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }

    std::uint8_t* Data() noexcept { return bytes_.data(); }
    const std::uint8_t* Data() const noexcept { return bytes_.data(); }
    std::size_t Size() const noexcept { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace encryption::legacy_disk
