// Writes zeros over a whole device in a child process, the zeroing of a full
// format: large writes instead of one per cluster, direct (past the page
// cache) where the device takes them, synced at the end, so that every
// sector of the device is written when the child succeeds. The child is
// forked without exec and runs only async-signal-safe calls; it keeps no
// descriptor of the caller's but the device and its progress pipe, so a
// device served by the caller's own process (a FUSE file) is never held by
// that process for the writes. It is killed when the thread that started it
// ends (a caller killed mid-format).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "win32/base.h"
#include "zel_platform/unique_fd.h"

namespace zel::platform::fmifs {

class ZeroFillProcess final {
public:
    ZeroFillProcess() = default;
    ZeroFillProcess(const ZeroFillProcess&) = delete;
    ZeroFillProcess& operator=(const ZeroFillProcess&) = delete;
    // A child still running is killed and reaped.
    ~ZeroFillProcess();

    // Starts the child on `device` (an open descriptor, writable) for its
    // first `size` bytes. ERROR_SUCCESS or the mapped errno.
    DWORD Start(int device, std::uint64_t size);

    // The next percentage of the device written, rising; none once the child has ended.
    std::optional<DWORD> ReadProgress();

    // Kills the child and reaps it.
    void Kill();

    // Waits for the child and reaps it: ERROR_SUCCESS, ERROR_DISK_FULL,
    // ERROR_IO_DEVICE or the mapped errno of the write or sync that failed.
    DWORD Wait();

private:
    pid_t pid_ = -1;
    UniqueFd progress_;
    struct Free {
        void operator()(unsigned char* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<unsigned char[], Free> zeros_;
};

}  // namespace zel::platform::fmifs
