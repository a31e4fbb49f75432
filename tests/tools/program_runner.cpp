/*
 * Forks and executes programs with their standard streams redirected, and turns their wait status
 * into an exit code. RunProgram blocks: it starts the child, lets Exchange move data through three
 * pipes until both outputs end, then reaps it. BackgroundProgram sends its input, returns at once
 * and leaves the child running; its methods share a stored exit code that marks the child as
 * reaped, so its process id is not used again. StartDaemon builds on that and polls the socket
 * until it accepts a connection.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "unix_socket.h"

namespace tools_test {
namespace {

// The pointers refer to the caller's strings, which must outlive the result; the closing null is
// what execv needs to find the end.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Set once for the test process, so that every program it starts inherits it.
const bool isolatedFromTheMachine = [] {
    ::setenv("CRYPTODISK_SOCKET", "/nonexistent/cryptodisk-test/cryptodiskd.sock", 1);
    ::setenv("CRYPTODISK_MEDIA_DIR", ZEL_TEST_MEDIA_DIR, 0);
    // The value itself is unused; initializing the constant is what runs the two setenv calls.
    return true;
}();

// A normal exit with 11 gives 11; an end by a signal such as SIGKILL gives -1.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Setting the descriptor to -1 makes a second call harmless and also takes it out of the poll in
// Exchange.
void CloseOnce(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads both pipes to their ends while the input is written; kills the
// program once `timeout` (when not 0) has passed.
void Exchange(pid_t child, int input, int out, int err, const ProgramOptions& options, ProgramResult& result) {
    const std::string& data = options.input;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::size_t written = 0;
    // Closing at once gives the program an end of file instead of a wait for input that will not
    // come.
    if (data.empty()) CloseOnce(input);
    char buffer[4096];
    // The end is when both outputs are closed, not when the child exits, so output still in the
    // pipes is not lost.
    while (out >= 0 || err >= 0) {
        if (options.timeout.count() > 0 && std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            result.err += "(killed: still running after " + std::to_string(options.timeout.count()) + " ms)";
            break;
        }
        // poll skips negative descriptors and reports no events for them, so closed pipes drop
        // out. Its limit of 1000 ms lets the deadline be checked even while the program is silent.
        pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {input, POLLOUT, 0}};
        ::poll(fds, 3, 1000);
        for (int index = 0; index < 2; ++index) {
            // A hang-up may come without data; the read then returns 0 and closes that pipe.
            if (!(fds[index].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t read = ::read(fds[index].fd, buffer, sizeof buffer);
            if (read > 0)
                (index == 0 ? result.out : result.err).append(buffer, std::size_t(read));
            else
                CloseOnce(index == 0 ? out : err);
        }
        if (input >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t sent = ::write(input, data.data() + written, data.size() - written);
            if (sent > 0) written += std::size_t(sent);
            // Closing after the last byte signals the end of input. A failed write, as when the
            // program has closed its standard input, ends the sending too.
            if (sent <= 0 || written == data.size()) CloseOnce(input);
        }
    }
    CloseOnce(input);
    CloseOnce(out);
    CloseOnce(err);
}

// Other threads of the test open files without O_CLOEXEC (streams do), some
// of them on mounted volumes; a program that kept them would hold those
// volumes in use for as long as it runs.
void CloseInheritedDescriptors() { ::close_range(3, ~0u, 0); }

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramOptions& options) {
    int input[2], out[2], err[2];
    if (::pipe2(input, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    // Built before the fork, because allocating memory in the child of a process with several
    // threads can deadlock.
    std::vector<char*> argv = Argv(program, arguments);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Comes after the dup2 calls: streams 0 to 2 are in place by then, and everything from 3
        // up can go.
        CloseInheritedDescriptors();
        ::setsid();  // no controlling terminal: passwords only from standard input
        // Groups are dropped before the user id, since after setuid the process may no longer
        // change them. 126 marks a failure here, 127 a failed execv.
        if (options.asUser) {
            if (::setgroups(0, nullptr) || ::setgid(*options.asUser) || ::setuid(*options.asUser)) ::_exit(126);
        }
        if (!options.defaultSocket.empty()) ::setenv("CRYPTODISK_SOCKET", options.defaultSocket.c_str(), 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(out[1]);
    ::close(err[1]);
    ProgramResult result;
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored by now, so writing to a program that has already gone returns an error
    // instead of ending the test process.
    Exchange(child, input[1], out[0], err[0], options, result);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = ExitCodeOf(status);
    return result;
}

// Without an output file the program shares the test's own standard output and error.
BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::string& input, const std::string& outputFile,
                                     std::optional<uid_t> asUser) {
    std::vector<char*> argv = Argv(program, arguments);
    int inputPipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(inputPipe[0], 0);
        if (!outputFile.empty()) {
            const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(output, 1);
            ::dup2(output, 2);
        }
        CloseInheritedDescriptors();
        ::setsid();
        if (asUser) {
            if (::setgroups(0, nullptr) || ::setgid(*asUser) || ::setuid(*asUser)) ::_exit(126);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(inputPipe[0]);
    ::signal(SIGPIPE, SIG_IGN);
    // One blocking write: input larger than the pipe's buffer waits here until the program reads.
    if (!input.empty()) (void)!::write(inputPipe[1], input.data(), input.size());
    ::close(inputPipe[1]);
}

BackgroundProgram::~BackgroundProgram() {
    if (Running()) Stop();
}

// Reaps the child as a side effect if it has ended, and keeps its exit code for Stop.
bool BackgroundProgram::Running() {
    if (exitCode_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = ExitCodeOf(status);
        return false;
    }
    return true;
}

// For a program that has already ended no signal is sent and the stored code is returned.
// Otherwise the wait has no time limit, so the signal must be one that ends the program.
int BackgroundProgram::Stop(int signal) {
    if (!Running()) return *exitCode_;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitCode_ = ExitCodeOf(status);
    return *exitCode_;
}

std::unique_ptr<BackgroundProgram> StartDaemon(const std::string& socket, const std::string& stateDirectory) {
    auto daemon = std::make_unique<BackgroundProgram>(
        CRYPTODISKD_PATH, std::vector<std::string>{"--socket", socket, "--state-dir", stateDirectory});
    // 100 attempts 50 ms apart give the daemon about five seconds.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (cryptodisk::ConnectUnixSocket(socket).Valid()) return daemon;
        // A daemon that has exited will not answer any more, so the remaining attempts are spared.
        if (!daemon->Running()) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Leaving the function destroys the daemon object, which stops the process that did not
    // answer.
    return nullptr;
}

}  // namespace tools_test
