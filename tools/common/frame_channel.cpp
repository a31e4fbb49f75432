#include "frame_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "wire_format.h"

namespace cryptodisk {

bool FrameChannel::Send(const SecureBytes& frame) {
    if (frame.empty() || frame.size() > maximumFrameBytes) return false;
    const std::uint32_t size = std::uint32_t(frame.size());
    char header[4];
    for (int index = 0; index < 4; ++index) header[index] = char(size >> (8 * index));
    for (const auto& [data, length] : {std::pair<const char*, std::size_t>{header, sizeof header},
                                       std::pair<const char*, std::size_t>{frame.data(), frame.size()}}) {
        std::size_t sent = 0;
        while (sent < length) {
            const ssize_t written = ::send(socket_.Get(), data + sent, length - sent, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            sent += std::size_t(written);
        }
    }
    return true;
}

int FrameChannel::ReadExactly(char* data, std::size_t size) {
    std::size_t received = 0;
    while (received < size) {
        const ssize_t read = ::recv(socket_.Get(), data + received, size - received, 0);
        if (read < 0 && errno == EINTR) continue;
        if (read == 0 && received == 0) return 0;
        if (read <= 0) return -1;
        received += std::size_t(read);
    }
    return 1;
}

ReceiveStatus FrameChannel::Receive(SecureBytes& frame) {
    char header[4];
    const int headerRead = ReadExactly(header, sizeof header);
    if (headerRead == 0) return ReceiveStatus::Closed;
    if (headerRead < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::Failed : ReceiveStatus::Malformed;
    std::uint32_t size = 0;
    for (int index = 0; index < 4; ++index) size |= std::uint32_t(std::uint8_t(header[index])) << (8 * index);
    if (size == 0 || size > maximumFrameBytes) return ReceiveStatus::Malformed;
    frame = SecureBytes(size);
    if (ReadExactly(frame.data(), size) != 1) {
        zel::platform::Wipe(frame);
        return ReceiveStatus::Malformed;
    }
    return ReceiveStatus::Frame;
}

}  // namespace cryptodisk
