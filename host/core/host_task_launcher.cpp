/*
 * Runs each launched runnable on a pool thread, adding threads on demand. Launch queues the
 * runnable and starts a worker when the idle ones do not suffice; workers take from the queue's
 * front and end after an idle wait. A thread cannot join itself, so a worker that times out leaves
 * its id in endedWorkers_ for a later Launch to join, unless Shutdown joins it first. The queue,
 * lists and counters share lock_, which is not held while a runnable runs.
 */
#include "host/host_task_launcher.h"

#include <algorithm>
#include <system_error>

#include "host/task_origin.h"

namespace zel::host {
namespace {

// The launcher whose worker the calling thread is.
thread_local const HostTaskLauncher* currentLauncher = nullptr;

}  // namespace

HostTaskLauncher::HostTaskLauncher(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

HostTaskLauncher::~HostTaskLauncher() { Shutdown(); }

result_t HostTaskLauncher::Launch(IRunnable* runnable) {
    if (!runnable) return eInvalidArgument;
    std::vector<std::thread> ended;
    result_t result = sOk;
    {
        std::lock_guard guard(lock_);
        if (stopping_ && currentLauncher != this) return eInvalidState;
        JoinEndedWorkersUnsafe(ended);
        pending_.push_back({Ref<IRunnable>(runnable), TaskOrigin::Current()});
        // Every pending runnable needs an idle worker of its own.
        if (pending_.size() > idleWorkers_) {
            // With one idle worker notified but not yet awake and its task still queued, a second
            // launch gives 2 > 1 and starts a thread.
            try {
                workers_.emplace_back([this] { WorkerLoop(); });
            } catch (const std::system_error&) {
                // The lock has been held since the push, so the last entry is still this one.
                pending_.pop_back();
                result = eInsufficientResources;
            }
        }
    }
    workArrived_.notify_one();
    for (std::thread& worker : ended) worker.join();
    return result;
}

void HostTaskLauncher::WorkerLoop() {
    currentLauncher = this;
    std::unique_lock guard(lock_);
    for (;;) {
        ++idleWorkers_;
        const bool hasWork =
            workArrived_.wait_for(guard, idleTimeout_, [this] { return !pending_.empty() || stopping_; });
        --idleWorkers_;
        // Queued work comes first, even while stopping, so the queue is drained before the workers
        // end.
        if (pending_.empty()) {
            if (!hasWork || stopping_) break;
            continue;
        }
        Task task = std::move(pending_.front());
        pending_.pop_front();
        guard.unlock();
        try {
            const TaskOrigin origin(task.origin);
            task.runnable->Run();
        } catch (...) {
            // Run must not throw; the worker survives one that does.
        }
        // Dropped before relocking: a destructor that calls Launch would otherwise deadlock on
        // lock_.
        task.runnable.Reset();
        guard.lock();
    }
    if (!stopping_) endedWorkers_.push_back(std::this_thread::get_id());
}

void HostTaskLauncher::JoinEndedWorkersUnsafe(std::vector<std::thread>& ended) {
    for (const std::thread::id id : endedWorkers_) {
        const auto worker = std::find_if(workers_.begin(), workers_.end(),
                                         [&](const std::thread& thread) { return thread.get_id() == id; });
        if (worker == workers_.end()) continue;
        ended.push_back(std::move(*worker));
        workers_.erase(worker);
    }
    endedWorkers_.clear();
}

void HostTaskLauncher::Shutdown() {
    for (;;) {
        std::list<std::thread> workers;
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            // Workers may start others while they finish; those are joined in the next round.
            if (workers_.empty()) break;
            workers.swap(workers_);
            // These threads are in the swapped list, so stale ids would make WorkerCount subtract
            // too many.
            endedWorkers_.clear();
        }
        workArrived_.notify_all();
        for (std::thread& worker : workers) worker.join();
    }
}

std::size_t HostTaskLauncher::WorkerCount() const {
    std::lock_guard guard(lock_);
    return workers_.size() - endedWorkers_.size();
}

}  // namespace zel::host
