/*
 * Reads one line from standard input as the password, with echo off and a prompt only when the
 * input is a terminal.
 */
#include "password_reader.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "format/legacy_disk_error.h"

namespace encryption::legacy_disk {
namespace {

// Turns terminal echo off for its lifetime.
class EchoOff final {
public:
    EchoOff() {
        active_ = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // Stays false for a pipe or if the change fails; then there is no prompt and nothing to
        // restore.
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        // The user's Enter was not echoed, so the line is ended here.
        std::fputs("\n", stderr);
    }
    bool Active() const { return active_; }

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

SecureBytes ReadPasswordFromStandardInput() {
    const EchoOff echoOff;
    if (echoOff.Active()) std::fputs("Password: ", stderr);
    SecureBytes password;
    password.reserve(256);
    bool readAny = false;
    for (int character = std::getchar(); character != EOF; character = std::getchar()) {
        // Tells an empty line, which is a valid empty password, from input that ends without a
        // single byte, which is an error.
        readAny = true;
        if (character == '\n') break;
        password.push_back(static_cast<std::uint8_t>(character));
    }
    // Drops the carriage return of a line that ended in "\r\n".
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (!readAny) throw LegacyDiskError(errorInvalidParameter, "No password on standard input");
    return password;
}

}  // namespace encryption::legacy_disk
