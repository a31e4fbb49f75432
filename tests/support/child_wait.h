// Waiting for a child process with a deadline, for tests that kill one and
// must tell a child that ends from one that hangs.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace zel::testing {

// Whether `child` ended (and was reaped) within `patience`; its wait status
// goes to *status when one is given.
bool WaitForChild(pid_t child, std::chrono::milliseconds patience, int* status = nullptr);

}  // namespace zel::testing
