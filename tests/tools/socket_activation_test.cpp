// cryptodiskd started the way its socket unit starts it: the service manager
// (here its stand-in systemd-socket-activate) opens the socket and passes it
// on; the daemon serves it, and leaves the socket file to its owner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "program_runner.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* activator = "/usr/bin/systemd-socket-activate";

TEST(SocketActivationTest, TheDaemonServesTheSocketItIsGiven) {
    if (::access(activator, X_OK) != 0) GTEST_SKIP() << activator << " is not installed";
    const fs::path directory = fs::temp_directory_path() / ("cryptodiskd-activation-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0755));
    const std::string socket = (directory / "cryptodiskd.sock").string();
    BackgroundProgram daemon(activator,
                             {"-l", socket, CRYPTODISKD_PATH, "--state-dir", (directory / "state").string()});
    for (int attempt = 0; attempt < 100 && !fs::exists(socket); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket)) << "the activator does not listen";

    const ProgramResult answer = RunProgram(CRYPTODISK_PATH, {"--socket", socket, "info", "--volume", "Q"});
    EXPECT_EQ(answer.exitCode, 5) << answer.err;
    EXPECT_NE(answer.err.find("No crypto disk is mounted at Q:"), std::string::npos) << answer.err;
    const std::string disk = (directory / "vault.cd").string();
    const ProgramResult created = RunProgram(CRYPTODISK_PATH, {"--socket", socket, "--password-stdin", "create", disk,
                                                               "--size", "4M"},
                                             {"secret\n", std::nullopt});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_TRUE(fs::exists(socket)) << "the socket belongs to the service manager";
    fs::remove_all(directory);
}

}  // namespace
}  // namespace tools_test
