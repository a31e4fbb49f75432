// A file descriptor that is closed when its owner goes: the one descriptor
// wrapper of every component. Header-only, so that the stand-in libraries, the
// warden, the older format and the tools share it without a link dependency.
#pragma once

#include <unistd.h>

#include <utility>

namespace zel::platform {

class UniqueFd final {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    // Closes what is held (an error of close is not reported; call Close for it) and holds `fd`.
    void Reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor on; the wrapper holds none afterwards.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports close's result (0, or -1 with errno), for writers
    // that must learn of a failed write-back.
    int Close() noexcept { return fd_ >= 0 ? ::close(Release()) : 0; }

private:
    int fd_ = -1;
};

}  // namespace zel::platform
