// The input is what a caller writes to the daemon's socket. Every frame the
// decoder takes from it is at most the protocol's size, and every message the
// parser accepts writes back to the very bytes it was read from (the format
// has one spelling per message), so nothing a caller sends is understood in
// two ways.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame_channel.h"
#include "request_codec.h"

namespace {

using namespace cryptodisk;

// Larger inputs would not fit the socket's buffer in one write.
constexpr std::size_t largestInput = 64 * 1024;

void RequireSameBytes(const SecureBytes& written, const SecureBytes& frame) {
    if (written.size() != frame.size() || std::memcmp(written.data(), frame.data(), frame.size()) != 0) std::abort();
}

void Parse(const SecureBytes& frame) {
    const std::optional<MessageKind> kind = PeekKind(frame);
    Request request;
    if (DecodeRequest(frame, request)) {
        if (kind != MessageKind::Request) std::abort();
        RequireSameBytes(EncodeRequest(request), frame);
    }
    Reply reply;
    if (DecodeReply(frame, reply)) {
        if (kind != MessageKind::Reply) std::abort();
        RequireSameBytes(EncodeReply(reply), frame);
    }
    Progress progress;
    if (DecodeProgress(frame, progress)) {
        if (kind != MessageKind::Progress) std::abort();
        RequireSameBytes(EncodeProgress(progress), frame);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > largestInput) return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    UniqueFd writer(ends[1]);
    FrameChannel channel{UniqueFd(ends[0])};
    if (size > 0 && ::write(writer.Get(), data, size) != static_cast<ssize_t>(size)) std::abort();
    writer.Reset();
    for (;;) {
        SecureBytes frame;
        const ReceiveStatus status = channel.Receive(frame);
        if (status != ReceiveStatus::Frame) break;
        if (frame.empty() || frame.size() > maximumFrameBytes) std::abort();
        Parse(frame);
    }
    return 0;
}
