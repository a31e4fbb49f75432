// Waiting for a child of the format library to end.
#pragma once

#include <sys/types.h>

#include <optional>

namespace zel::platform::fmifs {

// Waits for `pid` and reaps it: its exit code, or none when it was killed by
// a signal or could not be waited for.
std::optional<int> WaitForExitCode(pid_t pid);

}  // namespace zel::platform::fmifs
