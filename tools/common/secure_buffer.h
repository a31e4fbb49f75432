// A buffer for secrets (passwords, frames that carry them): fixed capacity so
// that it never reallocates and leaves a copy behind, wiped when destroyed.
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>

namespace cryptodisk {

template <class Unit>
class SecureBuffer final {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t capacity) : units_(new Unit[capacity + 1]()), capacity_(capacity) {}
    ~SecureBuffer() { Wipe(); }
    SecureBuffer(SecureBuffer&& other) noexcept { Take(other); }
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        if (this != &other) {
            Wipe();
            Take(other);
        }
        return *this;
    }
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    // False when the buffer is full.
    bool Append(Unit unit) {
        if (size_ >= capacity_) return false;
        units_[size_++] = unit;
        return true;
    }
    void Resize(std::size_t size) {
        if (size > capacity_) throw std::length_error("secure buffer too small");
        size_ = size;
    }
    void Clear() {
        if (units_) ::explicit_bzero(units_.get(), (capacity_ + 1) * sizeof(Unit));
        size_ = 0;
    }

    Unit* Data() { return units_.get(); }
    const Unit* Data() const { return units_.get(); }
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return capacity_; }
    bool Empty() const { return size_ == 0; }
    std::span<const Unit> View() const { return {units_.get(), size_}; }
    // Zero-terminated (the buffer keeps one unit beyond its capacity).
    const Unit* Terminated() {
        static const Unit empty{};
        if (!units_) return &empty;
        units_[size_] = Unit{};
        return units_.get();
    }

private:
    void Wipe() {
        Clear();
        units_.reset();
        capacity_ = 0;
    }
    void Take(SecureBuffer& other) {
        units_ = std::move(other.units_);
        capacity_ = other.capacity_;
        size_ = other.size_;
        other.capacity_ = other.size_ = 0;
    }

    std::unique_ptr<Unit[]> units_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

using SecureBytes = SecureBuffer<char>;
using SecureText = SecureBuffer<char16_t>;

// The longest password the tools accept, in bytes of UTF-8.
inline constexpr std::size_t maximumPasswordBytes = 1024;

// UTF-8 to UTF-16 without a plain copy; false for invalid UTF-8.
bool ConvertSecret(const SecureBytes& utf8, SecureText& utf16);

}  // namespace cryptodisk
