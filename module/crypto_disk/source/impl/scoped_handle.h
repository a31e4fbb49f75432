// A platform handle (event, token) closed when its holder goes.
#pragma once

#include <utility>

#include "win32/handle.h"

namespace encryption::file_encryption::crypto_disk {

// Owns one handle and passes it on by move, leaving the source empty, so that a single holder
// closes it. Null alone counts as empty; any other value is given to CloseHandle. Receive closes
// the current handle before exposing the member as an out parameter, so a call that fills it
// cannot overwrite an open one.
class ScopedHandle final {
public:
    ScopedHandle() noexcept = default;
    explicit ScopedHandle(HANDLE handle) noexcept : handle_(handle) {}
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { Reset(); }

    void Reset(HANDLE handle = nullptr) noexcept {
        if (handle_) CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE Get() const noexcept { return handle_; }
    HANDLE* Receive() noexcept {
        Reset();
        return &handle_;
    }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace encryption::file_encryption::crypto_disk
