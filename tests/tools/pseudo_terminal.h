// Runs a program on a pseudo-terminal of its own, as a person at a terminal
// runs it: the test reads what it shows, types (Ctrl-C is "\x03"), and
// collects its exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tools_test {

class PseudoTerminal final {
public:
    PseudoTerminal(const std::string& program, const std::vector<std::string>& arguments);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Reads until `text` has been shown after what the last WaitFor found
    // (true) or the time is up (false).
    bool WaitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30));
    void Type(const std::string& keys);
    // Reads to the end and answers the exit code, -1 when killed by a signal
    // or still running after `timeout`.
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Whether the terminal echoes typed keys.
    bool Echoes() const;
    const std::string& Shown() const { return shown_; }

private:
    bool ReadSome(int milliseconds);

    int master_ = -1;
    pid_t child_ = -1;
    std::string shown_;
    std::size_t waited_ = 0;  // where the next WaitFor starts looking
};

}  // namespace tools_test
