// Runs a program as a user would: arguments, standard input, and optionally
// as another user (only root can do that); collects its exit code and output.
//
// Every program started here looks for the daemon at a socket that does not
// exist ($CRYPTODISK_SOCKET) unless a test names one, so that no test reaches
// a daemon that serves the machine at the default socket, and mounts its
// volumes below the build tree's test media directory ($CRYPTODISK_MEDIA_DIR),
// never below /media.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tools_test {

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct ProgramOptions {
    std::string input;            // written to standard input, which is then closed
    std::optional<uid_t> asUser;  // drop to this user and group id before exec
    // Killed (exit code -1) when it runs longer; 0 for no limit.
    std::chrono::milliseconds timeout{0};
    // The default socket of the daemon for this run (CRYPTODISK_SOCKET), when a test wants one.
    std::string defaultSocket = {};
};

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramOptions& options = {});

// A started program that runs until Stop (SIGTERM) and reports its exit code.
class BackgroundProgram {
public:
    // `input` goes to standard input; standard output and error go to
    // `outputFile` when one is named.
    BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input = "", const std::string& outputFile = "",
                      std::optional<uid_t> asUser = std::nullopt);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Sends `signal` and waits; the exit code, or -1 when killed by a signal.
    int Stop(int signal = SIGTERM);
    bool Running();
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// Starts cryptodiskd at `socket` with its state in `stateDirectory` and waits
// until the socket answers; nullptr when it does not come up.
std::unique_ptr<BackgroundProgram> StartDaemon(const std::string& socket, const std::string& stateDirectory);

}  // namespace tools_test
