/*
 * Sends and receives length-prefixed frames over a blocking or time-limited stream socket. Receive
 * reads the first byte under the idle limit, then the rest of the header and the body under one
 * frame deadline, with ReadExactly gathering the bytes and AwaitReadable doing the waiting.
 * Failures travel through errno, which Receive turns into a status.
 */
#include "frame_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "wire_format.h"

namespace cryptodisk {

// Sends the header, then the body, looping over short writes. After a failure part of the frame
// may be out, so the stream can no longer be used for another frame.
bool FrameChannel::Send(const SecureBytes& frame) {
    if (frame.empty() || frame.size() > maximumFrameBytes) return false;
    const std::uint32_t size = std::uint32_t(frame.size());
    char header[4];
    // Lowest byte first: a size of 300 (0x12C) goes out as 2C 01 00 00.
    for (int index = 0; index < 4; ++index) header[index] = char(size >> (8 * index));
    for (const auto& [data, length] : {std::pair<const char*, std::size_t>{header, sizeof header},
                                       std::pair<const char*, std::size_t>{frame.data(), frame.size()}}) {
        std::size_t sent = 0;
        while (sent < length) {
            // MSG_NOSIGNAL makes a vanished peer an error return; otherwise SIGPIPE could end the
            // process.
            const ssize_t written = ::send(socket_.Get(), data + sent, length - sent, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            sent += std::size_t(written);
        }
    }
    return true;
}

bool FrameChannel::AwaitReadable(const Deadline& deadline) {
    if (!deadline) return true;
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of 0, which would spin until the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd watched{socket_.Get(), POLLIN, 0};
        // A wait beyond INT_MAX milliseconds is split: poll runs out and the loop computes the
        // rest again.
        const int ready = ::poll(&watched, 1, int(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The deadline is a fixed point in time, so bytes that trickle in do not extend it.
int FrameChannel::ReadExactly(char* data, std::size_t size, const Deadline& deadline) {
    std::size_t received = 0;
    while (received < size) {
        if (!AwaitReadable(deadline)) return -1;
        const ssize_t read = ::recv(socket_.Get(), data + received, size - received, 0);
        if (read < 0 && errno == EINTR) continue;
        if (read == 0 && received == 0) return 0;
        if (read == 0) errno = EPIPE;  // cut short
        if (read <= 0) return -1;
        received += std::size_t(read);
    }
    return 1;
}

ReceiveStatus FrameChannel::Receive(SecureBytes& frame, const ReceiveLimits& limits) {
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto failure = [] {
        return errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::Failed
                                                                             : ReceiveStatus::Malformed;
    };
    char header[4];
    // Read alone, because its arrival ends the idle wait and starts the frame's time limit.
    const int firstRead = ReadExactly(header, 1, limits.idle ? Deadline(now() + *limits.idle) : std::nullopt);
    if (firstRead == 0) return ReceiveStatus::Closed;
    if (firstRead < 0) return failure();
    const Deadline deadline = limits.frame ? Deadline(now() + *limits.frame) : std::nullopt;
    if (ReadExactly(header + 1, sizeof header - 1, deadline) != 1) return failure();
    std::uint32_t size = 0;
    for (int index = 0; index < 4; ++index) size |= std::uint32_t(std::uint8_t(header[index])) << (8 * index);
    // Checked before the buffer is allocated, so a bad length cannot demand a huge one.
    if (size == 0 || size > maximumFrameBytes) return ReceiveStatus::Malformed;
    frame = SecureBytes(size);
    if (ReadExactly(frame.data(), size, deadline) != 1) {
        // The status is taken first, since wiping could change errno. The wipe clears the part of
        // the body that had arrived.
        const ReceiveStatus status = failure();
        zel::platform::Wipe(frame);
        return status;
    }
    return ReceiveStatus::Frame;
}

}  // namespace cryptodisk
