// A receiver's limits hold for a whole frame, however the sender spreads its
// bytes: a peer that trickles a frame cannot keep the receiver for longer.
#include "frame_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace tools_test {
namespace {

using namespace std::chrono_literals;
using cryptodisk::FrameChannel;
using cryptodisk::ReceiveLimits;
using cryptodisk::ReceiveStatus;
using cryptodisk::UniqueFd;

struct SocketPair {
    UniqueFd sender, receiver;
    SocketPair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        sender = UniqueFd(ends[0]);
        receiver = UniqueFd(ends[1]);
    }
};

const std::string frame = std::string("\x0a\x00\x00\x00", 4) + "0123456789";

TEST(FrameChannelTest, AFrameTrickledPastItsLimitEndsTheConnection) {
    SocketPair sockets;
    std::thread trickle([&] {
        // Every byte comes well within any per-read limit, the whole frame not.
        for (const char byte : frame) {
            if (::send(sockets.sender.Get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(40ms);
        }
    });
    FrameChannel channel(std::move(sockets.receiver));
    cryptodisk::SecureBytes received;
    EXPECT_EQ(channel.Receive(received, ReceiveLimits{10s, 150ms}), ReceiveStatus::Failed);
    channel.Close();
    trickle.join();
}

TEST(FrameChannelTest, LimitsLetAWholeFrameThroughAndEndAnIdleWait) {
    SocketPair sockets;
    FrameChannel channel(std::move(sockets.receiver));
    cryptodisk::SecureBytes received;
    EXPECT_EQ(channel.Receive(received, ReceiveLimits{20ms, 10s}), ReceiveStatus::Failed) << "nothing came";
    ASSERT_EQ(::send(sockets.sender.Get(), frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_EQ(channel.Receive(received, ReceiveLimits{10s, 10s}), ReceiveStatus::Frame);
    EXPECT_EQ(std::string(received.begin(), received.end()), "0123456789");
    ::shutdown(sockets.sender.Get(), SHUT_WR);
    EXPECT_EQ(channel.Receive(received, ReceiveLimits{10s, 10s}), ReceiveStatus::Closed);
}

}  // namespace
}  // namespace tools_test
