// cryptodisk at a terminal, through a pseudo-terminal: Ctrl-C at a password
// prompt, another try after a wrong password, and Ctrl-C during the format of
// `mount --format` with its progress bar, embedded and through a daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "frame_channel.h"
#include "older_format_disk.h"
#include "program_runner.h"
#include "pseudo_terminal.h"
#include "request_codec.h"
#include "unix_socket.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Types at the command line program or signals it, then checks its exit code, the text it showed
// and the files it left. Each test gets a fresh directory, and With puts the global options in
// front of a command: the daemon's socket once StartOwnDaemon has run, a state directory before
// that. This lets the parameterised tests use one body for both modes. Tests that interrupt work
// first wait for output that proves it has begun, and skip themselves if it ended too soon.
// DaemonWithoutCancel plays a daemon by hand with frames from the request codec.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tells the tests of one process apart, as the process id does for processes running at
        // once.
        static int tests = 0;
        directory_ = fs::temp_directory_path() /
                     ("cryptodisk-tty-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
        fs::remove_all(directory_);
        fs::create_directories(directory_ / "media");
        fs::create_directories(directory_ / "run");
        ::setenv("CRYPTODISK_MEDIA_DIR", (directory_ / "media").c_str(), 1);
    }
    void TearDown() override {
        daemon_.reset();
        fs::remove_all(directory_);
    }

    // Depends on daemon_, so StartOwnDaemon has to come before the first command of a test; a
    // command built earlier would run embedded.
    std::vector<std::string> Global() const {
        if (daemon_) return {"--socket", socket_};
        return {"--state-dir", (directory_ / "state").string()};
    }
    std::vector<std::string> With(std::vector<std::string> arguments) const {
        std::vector<std::string> all = Global();
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    // A failed assertion in here leaves only this function; the test that called it goes on.
    void CreateDisk(const std::string& name, const std::string& size = "4M") {
        std::vector<std::string> arguments = With({"--password-stdin", "create", PathOf(name), "--size", size});
        const ProgramResult created = RunProgram(CRYPTODISK_PATH, arguments, {"secret\n", std::nullopt});
        ASSERT_EQ(created.exitCode, 0) << created.err;
    }
    void StartOwnDaemon() {
        socket_ = (directory_ / "run" / "cryptodiskd.sock").string();
        daemon_ = StartDaemon(socket_, (directory_ / "daemon-state").string());
        ASSERT_NE(daemon_, nullptr);
    }
    std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }

    fs::path directory_;
    std::string socket_;
    std::unique_ptr<BackgroundProgram> daemon_;
};

TEST_F(TerminalTest, CtrlCAtAPasswordPromptEndsTheCommandAtOnce) {
    CreateDisk("vault.cd");
    const std::vector<std::vector<std::string>> commands = {
        {"create", PathOf("new.cd"), "--size", "4M"},
        {"mount", PathOf("vault.cd"), "--letter", "M"},
        {"delete", PathOf("vault.cd")},
    };
    for (const std::vector<std::string>& command : commands) {
        PseudoTerminal terminal(CRYPTODISK_PATH, With(command));
        // Without the first letter, so that "Password" and "password" both match the different
        // prompts.
        ASSERT_TRUE(terminal.WaitFor("assword")) << command[0] << ": " << terminal.Shown();
        EXPECT_FALSE(terminal.Echoes()) << "the password is typed without echo";
        // Half a password without a line end, then the byte that the terminal turns into SIGINT.
        terminal.Type("sec\x03");
        // 130 is 128 plus SIGINT's 2. The bound of 10 seconds is what checks "at once".
        EXPECT_EQ(terminal.Wait(10s), 130) << command[0] << ": " << terminal.Shown();
        EXPECT_NE(terminal.Shown().find("Interrupted by Ctrl-C"), std::string::npos) << terminal.Shown();
        // The terminal outlives the program, so an echo left switched off would show here.
        EXPECT_TRUE(terminal.Echoes()) << command[0] << ": the terminal echoes again";
    }
    // The interrupted create leaves no file behind, and the interrupted delete does not remove the
    // disk.
    EXPECT_FALSE(fs::exists(directory_ / "new.cd"));
    EXPECT_TRUE(fs::exists(directory_ / "vault.cd"));
}

TEST_F(TerminalTest, AWrongPasswordIsAskedForAgainUpToTheTries) {
    CreateDisk("vault.cd");
    {
        // With a single try, the first wrong password already ends the command, without an offer
        // to try again.
        PseudoTerminal terminal(CRYPTODISK_PATH, With({"--tries", "1", "delete", PathOf("vault.cd")}));
        ASSERT_TRUE(terminal.WaitFor("Password for")) << terminal.Shown();
        terminal.Type("wrong\n");
        EXPECT_EQ(terminal.Wait(), 3) << terminal.Shown();
        EXPECT_EQ(terminal.Shown().find("try again"), std::string::npos) << terminal.Shown();
    }
    PseudoTerminal terminal(CRYPTODISK_PATH, With({"delete", PathOf("vault.cd")}));
    ASSERT_TRUE(terminal.WaitFor("Password for")) << terminal.Shown();
    terminal.Type("wrong\n");
    // Without --tries there are three attempts, and the disk must still accept the right password
    // after a wrong one.
    ASSERT_TRUE(terminal.WaitFor("try again (attempt 2 of 3)")) << terminal.Shown();
    ASSERT_TRUE(terminal.WaitFor("Password for", 10s));
    terminal.Type("secret\n");
    EXPECT_EQ(terminal.Wait(), 0) << terminal.Shown();
    EXPECT_FALSE(fs::exists(directory_ / "vault.cd"));
}

// What a directory holds, by name, with each file's contents.
std::map<std::string, std::string> Snapshot(const fs::path& directory) {
    // Reads every regular file whole into memory and skips subdirectories. Comparing two snapshots
    // finds changed bytes as well as files that were added or removed.
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(file), {});
    }
    return files;
}

// The parameter is true for the run through a daemon and false for the embedded one.
class ConversionInterruptionTest : public TerminalTest, public ::testing::WithParamInterface<bool> {};

// Embedded, the conversion runs in a child that the signal ends; through the
// daemon, the signal makes the command line cancel the daemon's conversion.
TEST_P(ConversionInterruptionTest, ASignalStopsAConversionAndLeavesTheOlderDiskAsItWas) {
    if (GetParam()) StartOwnDaemon();
    // A directory for the disk alone: the output files written below would otherwise change the
    // snapshot.
    fs::create_directories(directory_ / "disks");
    const std::string disk = (directory_ / "disks" / "old.img").string();
    // 256 shifted by 20 bits is 268435456 bytes, 256 MiB, enough work for a signal to arrive in
    // the middle of it.
    WriteOlderFormatDisk(disk, "secret", std::size_t(256) << 20);
    const std::map<std::string, std::string> before = Snapshot(directory_ / "disks");
    // The exit code is 128 plus the signal's number: 143 for SIGTERM (15), 130 for SIGINT (2), 129
    // for SIGHUP (1). The disk is reused from case to case, which works only because each leaves
    // it unchanged.
    struct Case {
        const char* how;
        int signal;  // 0: Ctrl-C typed at a terminal
        int exitCode;
    } cases[] = {{"SIGTERM", SIGTERM, 143}, {"Ctrl-C", 0, 130}, {"SIGHUP", SIGHUP, 129}};
    for (const Case& entry : cases) {
        std::string shown;
        int exitCode = -1;
        if (entry.signal) {
            const std::string output = PathOf(std::string("convert-") + entry.how + ".out");
            BackgroundProgram convert(CRYPTODISK_PATH, With({"--password-stdin", "convert", disk}), "secret\n", output);
            // Opens the file anew on each call, because the program is still adding to it.
            const auto text = [&] {
                std::ifstream file(output);
                return std::string(std::istreambuf_iterator<char>(file), {});
            };
            // Up to 600 waits of 10 ms, about 6 seconds. Seeing 10% proves that the conversion is
            // under way; a program that has ended stops the wait too.
            for (int attempt = 0;
                 attempt < 600 && convert.Running() && text().find("Converting: 10%") == std::string::npos; ++attempt)
                std::this_thread::sleep_for(10ms);
            exitCode = convert.Stop(entry.signal);
            shown = text();
        } else {
            PseudoTerminal terminal(CRYPTODISK_PATH, With({"convert", disk}));
            ASSERT_TRUE(terminal.WaitFor("Password for")) << terminal.Shown();
            terminal.Type("secret\n");
            // At a terminal the progress is a bar, while the output file above gets lines with a
            // percentage.
            ASSERT_TRUE(terminal.WaitFor("Converting [", 60s)) << terminal.Shown();
            terminal.Type("\x03");
            exitCode = terminal.Wait();
            shown = terminal.Shown();
        }
        // Gives up the remaining cases as well, since the disk no longer has the older format they
        // need.
        if (shown.find("Converted ") != std::string::npos) GTEST_SKIP() << "the conversion ended before the signal";
        EXPECT_EQ(exitCode, entry.exitCode) << entry.how << ": " << shown;
        EXPECT_NE(shown.find("Stopped the conversion of " + disk + " on " + entry.how), std::string::npos) << shown;
        // EXPECT_TRUE instead of EXPECT_EQ, which would print hundreds of megabytes on a
        // difference.
        EXPECT_TRUE(Snapshot(directory_ / "disks") == before)
            << entry.how << ": the older disk as it was, and nothing else beside it";
    }
    // Only the daemon lives on between the attempts, so only there could a cancelled conversion
    // still hold the disk.
    if (!GetParam()) return;
    const ProgramResult converted =
        RunProgram(CRYPTODISK_PATH, With({"--password-stdin", "convert", disk}), {"secret\n", std::nullopt});
    EXPECT_EQ(converted.exitCode, 0) << "the daemon converts the disk after the cancelled attempts: " << converted.err;
}

INSTANTIATE_TEST_SUITE_P(BothModes, ConversionInterruptionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughTheDaemon" : "Embedded";
                         });

// A daemon that predates cancel-convert: it keeps the conversion's request
// waiting after a first progress message, and answers the cancel as a
// malformed request.
class DaemonWithoutCancel final {
public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns. On failure no thread is started and Valid() is false.
    explicit DaemonWithoutCancel(const std::string& path)
        : listening_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const std::optional<sockaddr_un> address = cryptodisk::UnixAddress(path);
        if (!address || ::bind(listening_.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) ||
            ::listen(listening_.Get(), 4))
            listening_.Reset();
        else
            server_ = std::thread([this] { Serve(); });
    }
    ~DaemonWithoutCancel() {
        // Wakes the thread if it still waits in accept4 for a client that never came; the join
        // below would otherwise hang.
        if (listening_.Valid()) ::shutdown(listening_.Get(), SHUT_RDWR);
        if (server_.joinable()) server_.join();
    }
    bool Valid() const { return listening_.Valid(); }

private:
    // Takes exactly two connections, in order: the first must be the conversion, the second the
    // request to cancel it. The last Receive blocks until the command closes its end, which keeps
    // the first connection open for as long as the command runs.
    void Serve() {
        cryptodisk::FrameChannel conversion(
            cryptodisk::UniqueFd(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC)));
        cryptodisk::SecureBytes frame;
        if (conversion.Receive(frame) != cryptodisk::ReceiveStatus::Frame) return;
        // Makes the command print "Converting: 10%", the text the test waits for before it sends
        // the signal.
        conversion.Send(cryptodisk::EncodeProgress({cryptodisk::Command::Convert, 10}));
        cryptodisk::FrameChannel cancel(
            cryptodisk::UniqueFd(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC)));
        if (cancel.Receive(frame) != cryptodisk::ReceiveStatus::Frame) return;
        cancel.Send(cryptodisk::EncodeReply(cryptodisk::ReplyWith(zel::eInvalidArgument)));
        // The conversion's connection stays open: that conversion goes on.
        conversion.Receive(frame);
    }

    cryptodisk::UniqueFd listening_;
    std::thread server_;
};

TEST_F(TerminalTest, ADaemonThatCannotCancelAConversionIsNamedAndTheCommandEnds) {
    const std::string disk = PathOf("old.img");
    WriteOlderFormatDisk(disk, "secret");
    const std::string socket = (directory_ / "run" / "old.sock").string();
    DaemonWithoutCancel daemon(socket);
    ASSERT_TRUE(daemon.Valid());
    const std::string output = PathOf("convert.out");
    // The socket is given by hand: daemon_ is not set here, so With would choose the embedded
    // mode.
    BackgroundProgram convert(CRYPTODISK_PATH, {"--socket", socket, "--password-stdin", "convert", disk}, "secret\n",
                              output);
    const auto text = [&] {
        std::ifstream file(output);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    for (int attempt = 0; attempt < 600 && convert.Running() && text().find("Converting: 10%") == std::string::npos;
         ++attempt)
        std::this_thread::sleep_for(10ms);
    // The exit code still names the signal, although the conversion could not be stopped.
    EXPECT_EQ(convert.Stop(SIGTERM), 143) << text();
    EXPECT_NE(text().find("Could not stop the conversion of " + disk +
                          " on SIGTERM (The request to cancel the "
                          "conversion of " +
                          disk + " is not valid); it goes on in the daemon"),
              std::string::npos)
        << text();
}

class FormatInterruptionTest : public TerminalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FormatInterruptionTest, CtrlCDuringMountFormatCancelsUnmountsAndExits130) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse: the volume cannot be formatted here";
    if (GetParam()) StartOwnDaemon();
    // Large enough that the format is still running when Ctrl-C is typed.
    CreateDisk("vault.cd", "2G");
    PseudoTerminal terminal(CRYPTODISK_PATH, With({"mount", PathOf("vault.cd"), "--letter", "F", "--format"}));
    ASSERT_TRUE(terminal.WaitFor("Password for")) << terminal.Shown();
    terminal.Type("secret\n");
    // The time left appears only once the format is under way, so Ctrl-C does not come before it.
    ASSERT_TRUE(terminal.WaitFor(" left", 60s)) << "a bar with the rate and the time left: " << terminal.Shown();
    EXPECT_NE(terminal.Shown().find("/s, "), std::string::npos) << terminal.Shown();
    terminal.Type("\x03");
    const int exitCode = terminal.Wait();
    // A format that won the race proves nothing about the cancelling, so the test skips instead of
    // failing.
    if (terminal.Shown().find("Formatted the volume") != std::string::npos)
        GTEST_SKIP() << "the format ended before Ctrl-C reached it";
    EXPECT_EQ(exitCode, 130) << terminal.Shown();
    EXPECT_NE(terminal.Shown().find("Cancelled the formatting of " + PathOf("vault.cd")), std::string::npos)
        << terminal.Shown();
    // Asks in the same mode as the mount, because With adds the same socket or state directory.
    const ProgramResult info = RunProgram(CRYPTODISK_PATH, With({"--json", "info", PathOf("vault.cd")}));
    // With `false` the parser does not throw on bad input; the result is then no object, and the
    // assertion below prints what was received.
    const nlohmann::json parsed = nlohmann::json::parse(info.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << info.out << info.err;
    // The default of true makes a missing "mounted" fail the test as well.
    EXPECT_EQ(parsed.value("mounted", true), false) << "no volume without a file system stays mounted: " << info.out;
}

INSTANTIATE_TEST_SUITE_P(BothModes, FormatInterruptionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughTheDaemon" : "Embedded";
                         });

}  // namespace
}  // namespace tools_test
