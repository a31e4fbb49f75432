// Frames over a stream socket: a 32-bit little-endian body length (1 to
// maximumFrameBytes), then the body. Reads and writes retry on EINTR and
// handle short transfers; nothing is read beyond the frame.
#pragma once

#include <chrono>
#include <optional>

#include "secure_buffer.h"
#include "zel_platform/unique_fd.h"

namespace cryptodisk {

using zel::platform::UniqueFd;

enum class ReceiveStatus { Frame, Closed, Malformed, Failed };

// How long a receiver waits: for the first byte of a frame, and for the whole
// frame from its first byte on (however the sender spreads the bytes).
// nullopt waits without a limit.
struct ReceiveLimits {
    std::optional<std::chrono::milliseconds> idle;
    std::optional<std::chrono::milliseconds> frame;
};

class FrameChannel final {
public:
    explicit FrameChannel(UniqueFd socket) : socket_(std::move(socket)) {}

    // False when the peer is gone or the write failed.
    bool Send(const SecureBytes& frame);
    // Closed: the peer closed the connection before a frame began.
    // Malformed: a length out of bounds or a frame cut short.
    // Failed: a limit passed, or the socket failed (the connection is done).
    ReceiveStatus Receive(SecureBytes& frame, const ReceiveLimits& limits = {});
    int Fd() const { return socket_.Get(); }
    void Close() { socket_.Reset(); }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // 1 read completely, 0 end of stream before any byte, -1 failure or cut
    // (errno ETIMEDOUT when the deadline passed).
    int ReadExactly(char* data, std::size_t size, const Deadline& deadline);
    bool AwaitReadable(const Deadline& deadline);

    UniqueFd socket_;
};

}  // namespace cryptodisk
