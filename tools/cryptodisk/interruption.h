// Ctrl-C, SIGTERM and SIGHUP while the command waits for the user: a caught
// signal ends the wait with Interrupted, so that the terminal is restored on
// the way out and the command ends with 128 + the signal's number.
#pragma once

#include <signal.h>

#include <stdexcept>
#include <string>

namespace cryptodisk {

// SIGINT, SIGTERM and SIGHUP: the signals that end or cancel a command.
sigset_t TerminationSignals();
// "Ctrl-C" for SIGINT, "SIGTERM" for the others.
std::string SignalName(int signal);

class Interrupted final : public std::runtime_error {
public:
    explicit Interrupted(int signal);
    int Signal() const { return signal_; }
    int ExitCode() const { return 128 + signal_; }

private:
    int signal_;
};

// For its lifetime, the calling thread takes the three signals while it
// waits in WaitReadable (even where the process blocks them); the previous
// handlers and mask come back after. Not nestable.
class SignalCatch final {
public:
    SignalCatch();
    ~SignalCatch();
    SignalCatch(const SignalCatch&) = delete;
    SignalCatch& operator=(const SignalCatch&) = delete;

    // Throws Interrupted when one of the signals has arrived.
    static void ThrowIfCaught();
    // Waits until `fd` has something to read (or an error to tell); throws
    // Interrupted when a signal comes first.
    void WaitReadable(int fd) const;
};

}  // namespace cryptodisk
