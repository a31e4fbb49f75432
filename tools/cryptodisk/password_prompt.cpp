/*
 * Reads passwords byte by byte from the terminal or standard input into secure buffers. Ask sets
 * up the signal catch and, on a terminal, turns echo off before it prompts; ReadLine then waits,
 * reads and checks the length. AskNew builds on Ask and adds the rules for a new password. Errors
 * leave as exceptions, and unwinding restores the terminal.
 */
#include "password_prompt.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <stdexcept>

#include "interruption.h"

namespace cryptodisk {
namespace {

// Turns the terminal's echo off for its lifetime.
class EchoOff final {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        // active_ stays true only when the settings were both saved and changed, so the destructor
        // never restores settings it does not have.
        active_ = ::tcgetattr(fd_, &saved_) == 0;
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // TCSAFLUSH also discards input typed before echo went off.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    // The newline stands in for the user's Enter, which was not echoed; without it the next output
    // would continue on the prompt's line.
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        (void)!::write(fd_, "\n", 1);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

bool Equal(const SecureBytes& first, const SecureBytes& second) { return first == second; }

}  // namespace

PasswordPrompt::PasswordPrompt(bool fromStandardInput) : fromStandardInput_(fromStandardInput) {
    if (fromStandardInput_) return;
    terminal_ = UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!terminal_.Valid())
        throw std::runtime_error(
            "No terminal to ask for the password; give it on standard input with --password-stdin");
}

SecureBytes PasswordPrompt::ReadLine(int fd, const SignalCatch& signals) {
    SecureBytes line;
    // Room for the longest line accepted below, so the buffer need not move while the password
    // grows.
    line.reserve(maximumPasswordBytes + 1);
    bool readAny = false;
    for (;;) {
        char byte = 0;
        signals.WaitReadable(fd);
        const ssize_t read = ::read(fd, &byte, 1);
        // The terminal is non-blocking: a readiness that a line edit took back
        // (Ctrl-U, a flushed Ctrl-C) sends the prompt back to the wait.
        if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of input finishes a line as a newline does: "abc" without a newline is still a
        // password. Only when not a single byte came is it an error; a bare newline gives an empty
        // password.
        if (read <= 0) break;
        readAny = true;
        if (byte == '\n') break;
        // Lets one byte more than the maximum in, for the '\r' of a CRLF line that is stripped
        // after the loop; the check after that enforces the true limit.
        if (line.size() > maximumPasswordBytes) throw std::runtime_error("The password is longer than 1024 bytes");
        line.push_back(byte);
    }
    if (!readAny) throw std::runtime_error(fromStandardInput_ ? "No password on standard input" : "No password given");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maximumPasswordBytes) throw std::runtime_error("The password is longer than 1024 bytes");
    return line;
}

SecureBytes PasswordPrompt::Ask(const std::string& prompt) {
    // Declared before echoOff and so destroyed after it: echo is back on before the signals are
    // let go.
    const SignalCatch signals;
    if (fromStandardInput_) return ReadLine(STDIN_FILENO, signals);
    const EchoOff echoOff(terminal_.Get());
    (void)!::write(terminal_.Get(), prompt.data(), prompt.size());
    return ReadLine(terminal_.Get(), signals);
}

SecureBytes PasswordPrompt::AskNew(const std::string& prompt) {
    SecureBytes password = Ask(prompt);
    if (password.empty()) throw std::runtime_error("An empty password protects nothing; choose another");
    // Standard input is asked once, since a second read would take the next line, which may be
    // another password.
    if (fromStandardInput_) return password;
    const SecureBytes again = Ask("Repeat it: ");
    if (!Equal(password, again)) throw std::runtime_error("The two passwords differ");
    return password;
}

}  // namespace cryptodisk
