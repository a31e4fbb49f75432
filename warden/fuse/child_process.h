// A program the warden runs: started from an absolute path with an argument
// vector (never through a shell), a fixed environment, standard input from
// /dev/null and its output appended to a log file. A child that is still
// running when the object goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "zel/result.h"

namespace encryption::warden {

class ChildProcess final {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `arguments` includes the program name as arguments[0]. An empty
    // `logPath` discards the output.
    zel::result_t Start(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& logPath);

    bool Running() const { return pid_ > 0; }
    // Reaps the child when it has ended; true once it has.
    bool Ended();
    // Waits at most `timeout` for the end; true when it ended.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Whether the reaped child exited with status 0.
    bool Succeeded() const { return exitedCleanly_; }
    // Asks the child to end (SIGTERM).
    void Terminate();
    void Kill();

private:
    pid_t pid_ = -1;
    bool exitedCleanly_ = false;
};

// The first of `candidates` that is an executable file.
std::string FindProgram(std::initializer_list<const char*> candidates);

// Runs a short program to its end (at most `timeout`); true when it exited with 0.
bool RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds timeout);

}  // namespace encryption::warden
