/*
 * Starts a program with posix_spawn and follows it until it is reaped. A positive pid_ stands for
 * a child not yet reaped, and Ended, WaitFor, Terminate and Kill all act on it. Ended and Kill
 * reset it once the child is collected, so no later signal can reach a stranger that got the same
 * number. RunToEnd wraps the whole cycle for short helpers.
 */
#include "warden/fuse/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "warden/file/errno_result.h"

namespace encryption::warden {
namespace {

// Ties the spawn actions to a scope, so that early returns release them. Copying is deleted
// because two owners would destroy the same actions.
class SpawnFileActions final {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The pointers lead into the strings of `arguments`, which must outlive the result unchanged. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> ArgumentVector(std::vector<std::string>& arguments) {
    std::vector<char*> vector;
    for (std::string& argument : arguments) vector.push_back(argument.data());
    vector.push_back(nullptr);
    return vector;
}

// Only records the steps; the child performs them in this order. Standard error is duplicated
// after standard output is opened, so both share one appending log. Returns an error number, since
// these calls do not set errno.
int OutputActions(SpawnFileActions& actions, const std::string& logPath) {
    const char* target = logPath.empty() ? "/dev/null" : logPath.c_str();
    int error = posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!error)
        error = posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, target,
                                                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (!error) error = posix_spawn_file_actions_adddup2(actions.Get(), STDOUT_FILENO, STDERR_FILENO);
    // Descriptors of other threads that lack O_CLOEXEC stay out of the child.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
    return error;
}

}  // namespace

ChildProcess::~ChildProcess() { Kill(); }

zel::result_t ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& logPath) {
    // A child that has ended but was not reaped still counts as running here.
    if (Running()) return zel::eLocked;
    SpawnFileActions actions;
    if (const int error = OutputActions(actions, logPath)) return ResultFromErrno(error);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The host may ignore or block signals; the child starts with the defaults.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn takes pointers to non-const characters, so the const arguments are copied.
    std::vector<std::string> argumentCopy = arguments;
    std::vector<std::string> environment = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> argv = ArgumentVector(argumentCopy);
    std::vector<char*> envp = ArgumentVector(environment);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), actions.Get(), &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error) return ResultFromErrno(error, program);
    pid_ = pid;
    exitedCleanly_ = false;
    return zel::sOk;
}

bool ChildProcess::Ended() {
    if (!Running()) return true;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return false;
    // An exit with status 3, a death by signal and a failed waitpid all count as ended but not as
    // clean.
    exitedCleanly_ = reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return true;
}

// Polls every 10 ms and checks at least once, even with a zero timeout. On false the child is
// still running.
bool ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Ended()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Only sends the signal; the child must still be reaped through Ended, WaitFor or Kill.
void ChildProcess::Terminate() {
    if (Running()) ::kill(pid_, SIGTERM);
}

void ChildProcess::Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exitedCleanly_ = false;
}

std::string FindProgram(std::initializer_list<const char*> candidates) {
    for (const char* candidate : candidates) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

bool RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds timeout) {
    ChildProcess child;
    if (zel::Failed(child.Start(program, arguments, {}))) return false;
    // After a timeout the destructor of `child` kills and reaps the program.
    return child.WaitFor(timeout) && child.Succeeded();
}

}  // namespace encryption::warden
