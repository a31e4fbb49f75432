/*
 * Blocks in waitpid until the child ends, retrying when a signal interrupts the wait, and reads an
 * exit code only from a normal exit, where that field has meaning.
 */
#include "child_exit.h"

#include <sys/wait.h>

#include <cerrno>

namespace zel::platform::fmifs {

std::optional<int> WaitForExitCode(pid_t pid) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped <= 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace zel::platform::fmifs
