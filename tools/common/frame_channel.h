// Frames over a stream socket: a 32-bit little-endian body length (1 to
// maximumFrameBytes), then the body. Reads and writes retry on EINTR and
// handle short transfers; nothing is read beyond the frame.
#pragma once

#include "secure_buffer.h"
#include "zel_platform/unique_fd.h"

namespace cryptodisk {

using zel::platform::UniqueFd;

enum class ReceiveStatus { Frame, Closed, Malformed, Failed };

class FrameChannel final {
public:
    explicit FrameChannel(UniqueFd socket) : socket_(std::move(socket)) {}

    // False when the peer is gone or the write failed.
    bool Send(const SecureBytes& frame);
    // Closed: the peer closed the connection before a frame began.
    // Malformed: a length out of bounds or a frame cut short.
    ReceiveStatus Receive(SecureBytes& frame);
    int Fd() const { return socket_.Get(); }
    void Close() { socket_.Reset(); }

private:
    // 1 read completely, 0 end of stream before any byte, -1 failure or cut.
    int ReadExactly(char* data, std::size_t size);

    UniqueFd socket_;
};

}  // namespace cryptodisk
