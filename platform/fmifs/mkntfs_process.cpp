/*
 * Runs one child with its output on a pipe, hands that output over piece by piece, and reaps the
 * child once. Start sets pid_ and output_ only after a successful spawn; the caller then drains
 * ReadOutput until it returns an empty string and asks WaitSucceeded for the verdict. Kill and the
 * destructor end in WaitSucceeded too, which resets pid_ to -1, so after a finished wait they have
 * no child left to signal.
 */
#include "mkntfs_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "child_exit.h"

namespace zel::platform::fmifs {
namespace {

// posix_spawn's file actions, destroyed on every path.
class SpawnFileActions final {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// posix_spawn's attributes: the child starts with no blocked signal and the
// default action for every signal the host may have set to ignore.
class SpawnAttributes final {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* Get() { return &attributes_; }

    int ResetSignals() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int error = posix_spawnattr_setsigmask(&attributes_, &none);
        if (!error) error = posix_spawnattr_setsigdefault(&attributes_, &all);
        // The mask and the default set take effect only when these flags name them.
        if (!error) error = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        return error;
    }

private:
    posix_spawnattr_t attributes_;
};

// The result points into the strings' own buffers, so `arguments` must stay alive and unchanged
// until the spawn returns. The closing null pointer marks the end of the list.
std::vector<char*> ArgumentVector(std::vector<std::string>& arguments) {
    std::vector<char*> vector;
    for (std::string& argument : arguments) vector.push_back(argument.data());
    vector.push_back(nullptr);
    return vector;
}

}  // namespace

MkntfsProcess::~MkntfsProcess() { Kill(); }

DWORD MkntfsProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    // Close-on-exec keeps both ends out of programs that other threads start; the dup2 copies made
    // for the child do not carry the flag.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return ZelWin32ErrorFromErrno(errno);
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);

    SpawnFileActions actions;
    int error = posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDOUT_FILENO);
    if (!error) error = posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDERR_FILENO);
    // Descriptors of the host's other threads that lack O_CLOEXEC stay out of the child.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
    SpawnAttributes attributes;
    if (!error) error = attributes.ResetSignals();
    // These functions return the error number instead of setting errno.
    if (error) return ZelWin32ErrorFromErrno(error);

    std::vector<std::string> argumentCopy = arguments;
    std::vector<std::string> environment = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> argv = ArgumentVector(argumentCopy);
    std::vector<char*> envp = ArgumentVector(environment);
    pid_t pid = -1;
    error = posix_spawn(&pid, program.c_str(), actions.Get(), attributes.Get(), argv.data(), envp.data());
    if (error) return ZelWin32ErrorFromErrno(error);
    // When writeEnd closes on return, this function's write end is gone, so the reader can see end
    // of file once the child's copies close.
    pid_ = pid;
    output_ = std::move(readEnd);
    return ERROR_SUCCESS;
}

// Blocks until bytes arrive and returns at most 4096 of them, split at no particular boundary. A
// read error ends the output just as end of file does.
std::string MkntfsProcess::ReadOutput() {
    if (!output_.Valid()) return {};
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(output_.Get(), buffer, sizeof buffer);
        if (count > 0) return std::string(buffer, static_cast<std::size_t>(count));
        if (count < 0 && errno == EINTR) continue;
        output_.Reset();
        return {};
    }
}

void MkntfsProcess::Kill() {
    // The guard matters: kill with -1 would signal every process the caller may signal.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    WaitSucceeded();
}

bool MkntfsProcess::WaitSucceeded() {
    // Closing the read end first means a child still writing gets SIGPIPE instead of blocking on a
    // full pipe while this waits.
    output_.Reset();
    if (pid_ <= 0) return false;
    // pid_ is cleared before the wait, so a second call returns false rather than waiting on a
    // number that may be reused.
    const auto exitCode = WaitForExitCode(std::exchange(pid_, -1));
    return exitCode == 0;
}

}  // namespace zel::platform::fmifs
