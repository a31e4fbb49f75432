// Ctrl-C, SIGTERM and SIGHUP while the command waits for the user: a caught
// signal ends the wait with Interrupted, so that the terminal is restored on
// the way out and the command ends with 128 + the signal's number.
#pragma once

#include <stdexcept>

namespace cryptodisk {

class Interrupted final : public std::runtime_error {
public:
    explicit Interrupted(int signal);
    int Signal() const { return signal_; }
    int ExitCode() const { return 128 + signal_; }

private:
    int signal_;
};

// For its lifetime, the calling thread takes the three signals (even where
// the process blocks them) and a blocking call of it ends with EINTR; the
// previous handlers and mask come back after. Not nestable.
class SignalCatch final {
public:
    SignalCatch();
    ~SignalCatch();
    SignalCatch(const SignalCatch&) = delete;
    SignalCatch& operator=(const SignalCatch&) = delete;

    // Throws Interrupted when one of the signals has arrived.
    static void ThrowIfCaught();
};

}  // namespace cryptodisk
