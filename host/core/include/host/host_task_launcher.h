// The host's task launcher: a pool of worker threads that never lets a
// launched runnable wait for a free thread. When every worker is busy a new
// one starts; a worker that stays idle for the idle time-out ends. Shutdown
// runs what was launched, also what launched work launches meanwhile, and
// joins every worker. A runnable runs with the TaskOrigin of the thread that
// launched it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host_object.h"
#include "zel/ref.h"
#include "zel/task_launcher.h"

namespace zel::host {

class HostTaskLauncher final : public HostObject<ITaskLauncher> {
public:
    explicit HostTaskLauncher(std::chrono::milliseconds idleTimeout);
    ~HostTaskLauncher() override;

    // eInvalidArgument for null, eInvalidState once Shutdown has begun (unless
    // called from one of this launcher's workers), eInsufficientResources when
    // no thread can be started.
    result_t Launch(IRunnable* runnable) override;

    // Refuses new work, waits for the launched runnables and joins the workers.
    // Not to be called from a worker.
    void Shutdown();

    std::size_t WorkerCount() const;

private:
    struct Task {
        Ref<IRunnable> runnable;
        std::uint64_t origin = 0;
    };
    void WorkerLoop();
    void JoinEndedWorkersUnsafe(std::vector<std::thread>& ended);

    const std::chrono::milliseconds idleTimeout_;
    mutable std::mutex lock_;
    std::condition_variable workArrived_;
    std::deque<Task> pending_;
    std::list<std::thread> workers_;
    std::vector<std::thread::id> endedWorkers_;
    std::size_t idleWorkers_ = 0;
    bool stopping_ = false;
};

}  // namespace zel::host
