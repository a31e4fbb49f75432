// cryptodiskd started the way its socket unit starts it: the service manager
// (here its stand-in systemd-socket-activate, which starts the daemon at the
// first connection) opens the socket and passes it on; the daemon serves it,
// tells the notification socket that it is ready and that it stops, and
// leaves the socket file to its owner.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "program_runner.h"
#include "unix_socket.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* activator = "/usr/bin/systemd-socket-activate";

// A datagram socket at a path, as the service manager's NOTIFY_SOCKET.
class NotificationSocket final {
public:
    explicit NotificationSocket(const std::string& path) : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const std::optional<sockaddr_un> address = cryptodisk::UnixAddress(path);
        if (!address || ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
            socket_.Reset();
        const timeval interval{0, 200 * 1000};
        ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);
    }
    bool Valid() const { return socket_.Valid(); }
    // What arrived until a message held `wanted`, or within 30 seconds.
    std::string WaitFor(const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            char buffer[512];
            const ssize_t length = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
            if (length > 0) received_.append(buffer, std::size_t(length)).append("\n");
        }
        return received_;
    }

private:
    cryptodisk::UniqueFd socket_;
    std::string received_;
};

class SocketActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(activator, X_OK) != 0) GTEST_SKIP() << activator << " is not installed (Debian: systemd)";
        directory_ = fs::temp_directory_path() / ("cryptodiskd-activation-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        fs::permissions(directory_, fs::perms(0755));
        socket_ = (directory_ / "cryptodiskd.sock").string();
    }
    void TearDown() override { fs::remove_all(directory_); }

    // The activator listening at socket_; `listenOptions` say what kind of
    // socket it opens.
    std::unique_ptr<BackgroundProgram> StartActivator(const std::vector<std::string>& listenOptions) {
        std::vector<std::string> arguments = listenOptions;
        arguments.insert(arguments.end(), {"-l", socket_, "-E", "NOTIFY_SOCKET=" + (directory_ / "notify").string(),
                                           CRYPTODISKD_PATH, "--state-dir", (directory_ / "state").string(),
                                           // The passed socket takes its place; never the machine's default socket.
                                           "--socket", (directory_ / "not-this.sock").string()});
        auto daemon = std::make_unique<BackgroundProgram>(activator, arguments);
        for (int attempt = 0; attempt < 200 && !fs::exists(socket_); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return daemon;
    }

    fs::path directory_;
    std::string socket_;
};

TEST_F(SocketActivationTest, TheDaemonServesTheSocketItIsGivenAndTellsItsReadiness) {
    NotificationSocket notifications((directory_ / "notify").string());
    ASSERT_TRUE(notifications.Valid());
    std::unique_ptr<BackgroundProgram> daemon = StartActivator({});
    ASSERT_TRUE(fs::exists(socket_)) << "the activator does not listen";

    const ProgramResult answer = RunProgram(CRYPTODISK_PATH, {"--socket", socket_, "info", "--volume", "Q"});
    EXPECT_EQ(answer.exitCode, 5) << answer.err;
    EXPECT_NE(answer.err.find("No crypto disk is mounted at Q:"), std::string::npos) << answer.err;
    EXPECT_NE(notifications.WaitFor("READY=1").find("READY=1"), std::string::npos);
    EXPECT_FALSE(fs::exists(directory_ / "not-this.sock"));
    const std::string disk = (directory_ / "vault.cd").string();
    const ProgramResult created =
        RunProgram(CRYPTODISK_PATH, {"--socket", socket_, "--password-stdin", "create", disk, "--size", "4M"},
                   {"secret\n", std::nullopt});
    EXPECT_EQ(created.exitCode, 0) << created.err;

    EXPECT_EQ(daemon->Stop(), 0);
    const std::string told = notifications.WaitFor("STOPPING=1");
    EXPECT_NE(told.find("STOPPING=1"), std::string::npos) << told;
    EXPECT_TRUE(fs::exists(socket_)) << "the socket belongs to the service manager";
}

TEST_F(SocketActivationTest, ADatagramSocketIsRefused) {
    std::unique_ptr<BackgroundProgram> daemon = StartActivator({"--datagram"});
    ASSERT_TRUE(fs::exists(socket_)) << "the activator does not listen";
    const cryptodisk::UniqueFd client(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const std::optional<sockaddr_un> address = cryptodisk::UnixAddress(socket_);
    ASSERT_EQ(::sendto(client.Get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 1);
    for (int attempt = 0; attempt < 600 && daemon->Running(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(daemon->Stop(), 1) << "the daemon serves a socket it cannot accept callers on";
    EXPECT_FALSE(fs::exists(directory_ / "not-this.sock"));
}

}  // namespace
}  // namespace tools_test
