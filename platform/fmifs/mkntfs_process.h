// One run of mkntfs as a child process, without a shell: the program and its
// arguments go to posix_spawn as a vector, so no argument is interpreted.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "win32/base.h"
#include "zel_platform/unique_fd.h"

namespace zel::platform::fmifs {

class MkntfsProcess final {
public:
    MkntfsProcess() = default;
    MkntfsProcess(const MkntfsProcess&) = delete;
    MkntfsProcess& operator=(const MkntfsProcess&) = delete;
    // A child still running is killed and reaped.
    ~MkntfsProcess();

    // Starts `program` with `arguments` (argument 0 included), standard input
    // from /dev/null, standard output and error into one pipe, no other open
    // descriptor, and a fixed environment (C locale, system PATH).
    // ERROR_SUCCESS or the mapped errno.
    DWORD Start(const std::string& program, const std::vector<std::string>& arguments);

    // The next piece of the child's output; empty once the output has ended.
    std::string ReadOutput();

    // Kills the child and reaps it.
    void Kill();

    // Waits for the child to end and reaps it; true when it exited with 0.
    bool WaitSucceeded();

private:
    pid_t pid_ = -1;
    UniqueFd output_;
};

}  // namespace zel::platform::fmifs
