/*
 * Polls for the child every 5 ms without blocking, until it is reaped or the steady-clock deadline
 * passes; even with no patience it looks once.
 */
#include "child_wait.h"

#include <sys/wait.h>

#include <thread>

namespace zel::testing {

bool WaitForChild(pid_t child, std::chrono::milliseconds patience, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        if (::waitpid(child, status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace zel::testing
