/*
 * Runs a child on a new pseudo-terminal and works it through the master side. All output passes
 * through ReadSome, which appends it to one growing text; WaitFor searches that text from a
 * position that moves forward with each match, and Wait keeps reading until the child has been
 * reaped.
 */
#include "pseudo_terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace tools_test {

PseudoTerminal::PseudoTerminal(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The child gets the terminal as its controlling terminal and as its standard input, output
    // and error.
    child_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (child_ < 0) throw std::runtime_error("forkpty failed");
    if (child_ == 0) {
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

PseudoTerminal::~PseudoTerminal() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

bool PseudoTerminal::ReadSome(int milliseconds) {
    pollfd watched{master_, POLLIN, 0};
    // A quiet terminal counts as still open; false is kept for its end.
    if (::poll(&watched, 1, milliseconds) <= 0) return true;
    char buffer[4096];
    const ssize_t read = ::read(master_, buffer, sizeof buffer);
    if (read <= 0) return false;  // EIO: the program closed the terminal
    shown_.append(buffer, std::size_t(read));
    return true;
}

bool PseudoTerminal::WaitFor(const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t found;
    while ((found = shown_.find(text, waited_)) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) {
            found = shown_.find(text, waited_);
            break;
        }
    }
    if (found == std::string::npos) return false;
    // With "ab$ ab$ " shown, waiting twice for "$ " moves this to 4 and then to 8, so one prompt
    // is not matched twice.
    waited_ = found + text.size();
    return true;
}

void PseudoTerminal::Type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

int PseudoTerminal::Wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reading goes on during the wait, as a program blocked on a full terminal would not exit.
        const bool open = ReadSome(100);
        const pid_t ended = ::waitpid(child_, &status, WNOHANG);
        if (ended == child_) {
            // Keeps the destructor from signalling a process id that is already reaped.
            child_ = -1;
            ReadSome(50);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // On a closed terminal ReadSome returns at once; the pause avoids a busy loop.
        if (!open) ::usleep(20 * 1000);
    }
    return -1;
}

bool PseudoTerminal::Echoes() const {
    termios settings{};
    return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO);
}

}  // namespace tools_test
