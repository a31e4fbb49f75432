// The origin of a task: a number that a thread hands on to every task it
// launches through the host's task launcher. While a launched task runs, its
// worker thread carries the origin of the thread that launched it, so a
// listener that hears of an operation's progress or outcome on that thread
// knows which caller started that very operation (two requests for the same
// operation on the same disk are told apart). 0 is no origin.
#pragma once

#include <cstdint>

namespace zel::host {

class TaskOrigin final {
public:
    // The calling thread's origin.
    static std::uint64_t Current();

    // Gives the calling thread `origin` while it lives, then the one before.
    explicit TaskOrigin(std::uint64_t origin);
    ~TaskOrigin();
    TaskOrigin(const TaskOrigin&) = delete;
    TaskOrigin& operator=(const TaskOrigin&) = delete;

private:
    std::uint64_t previous_;
};

}  // namespace zel::host
