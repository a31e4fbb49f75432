/*
 * Checks that a launcher runs work on worker threads, ends workers that have nothing to do,
 * finishes launched work before it shuts down, and gives each runnable the origin of its launching
 * thread. The test bodies are lambdas that capture locals by reference, so a test has to see its
 * work finished before those locals go. It does so through a condition variable, through Shutdown,
 * or by destroying the host.
 */
#include "host/host_task_launcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "host/host_object.h"
#include "host/task_origin.h"
#include "host_fixture.h"

namespace {

using zel::Ref;

class FunctionRunnable final : public zel::host::HostObject<zel::IRunnable> {
public:
    explicit FunctionRunnable(std::function<void()> body) : body_(std::move(body)) {}
    zel::result_t Run() override {
        body_();
        return zel::sOk;
    }

private:
    std::function<void()> body_;
};

// The local reference ends on return, usually before the body has run, so the launcher has to hold
// its own. The result is returned rather than asserted, which lets a worker thread call this too.
zel::result_t Launch(zel::ITaskLauncher& launcher, std::function<void()> body) {
    auto runnable = zel::host::MakeHostObject<FunctionRunnable>(std::move(body));
    return launcher.Launch(runnable.Get());
}

// Every runnable waits until all of them have started; with a bounded pool
// the later ones would never start and the earlier ones would time out.
TEST_F(HostTest, RunnablesThatWaitForEachOtherAllRun) {
    constexpr int count = 64;
    auto launcher = host_->Service<zel::ITaskLauncher>();
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int metAll = 0;
    for (int index = 0; index < count; ++index) {
        ASSERT_EQ(Launch(*launcher,
                         [&] {
                             std::unique_lock guard(lock);
                             ++started;
                             changed.notify_all();
                             // The wait gives up the lock, so the other runnables can count
                             // themselves. The 64th finds the condition already true and passes at
                             // once; its notification wakes the 63 before it.
                             if (changed.wait_for(guard, std::chrono::seconds(30), [&] { return started == count; }))
                                 ++metAll;
                             // The test thread waits on the same condition variable for metAll.
                             changed.notify_all();
                         }),
                  zel::sOk);
    }
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return metAll == count; }));
}

TEST(TaskLauncherTest, IdleWorkersEndAndShutdownRunsWhatWasLaunched) {
    auto launcher = zel::host::MakeHostObject<zel::host::HostTaskLauncher>(std::chrono::milliseconds(20));
    std::atomic<int> runs{0};
    for (int index = 0; index < 4; ++index) ASSERT_EQ(Launch(*launcher, [&] { ++runs; }), zel::sOk);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions are needed: a worker outlives its last run by the idle time, so four runs
    // alone don't show that the workers have ended. The deadline turns a hang into a failed
    // expectation.
    while ((runs < 4 || launcher->WorkerCount() > 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(launcher->WorkerCount(), 0u);

    std::atomic<bool> nestedRan{false};
    ASSERT_EQ(Launch(*launcher,
                     [&] {
                         // Gives the test thread time to enter Shutdown, so that the nested launch
                         // arrives while Shutdown is waiting and must still be accepted and run.
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         Launch(*launcher, [&] { nestedRan = true; });
                     }),
              zel::sOk);
    launcher->Shutdown();
    EXPECT_TRUE(nestedRan.load());
    EXPECT_EQ(Launch(*launcher, [] {}), zel::eInvalidState);
    // The launcher is already shut down here, so the null check has to come before the state
    // check.
    EXPECT_EQ(launcher->Launch(nullptr), zel::eInvalidArgument);
}

TEST(TaskLauncherTest, HostDestructionWaitsForRunningWork) {
    TemporaryDirectory state;
    std::atomic<bool> finished{false};
    {
        // The inner scope destroys the host while the runnable still sleeps; the flag and the
        // state directory are declared outside and outlive it.
        zel::host::Host host(TestHostOptions(state));
        ASSERT_EQ(Launch(*host.Service<zel::ITaskLauncher>(),
                         [&] {
                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                             finished = true;
                         }),
                  zel::sOk);
    }
    EXPECT_TRUE(finished.load());
}

TEST(TaskLauncherTest, RunnableIsReleasedAfterItsRun) {
    auto launcher = zel::host::MakeHostObject<zel::host::HostTaskLauncher>(std::chrono::milliseconds(1000));
    auto runnable = zel::host::MakeHostObject<FunctionRunnable>([] {});
    ASSERT_EQ(launcher->Launch(runnable.Get()), zel::sOk);
    launcher->Shutdown();
    // AddRef returns the new count: one for the test's own reference plus this one. A reference
    // left in the launcher would make it 3.
    EXPECT_EQ(runnable->AddRef(), 2u);  // the launcher's reference is gone
    runnable->Release();
}

// A runnable runs with the origin of the thread that launched it, also when
// the worker served another origin before, and the worker keeps none after.
TEST(TaskLauncherTest, RunnableCarriesTheOriginOfItsLauncher) {
    auto launcher = zel::host::MakeHostObject<zel::host::HostTaskLauncher>(std::chrono::milliseconds(5000));
    std::mutex lock;
    std::condition_variable ran;
    std::vector<std::uint64_t> seen;
    std::size_t launched = 0;
    // The 0 follows the 7 on purpose: a worker that kept its earlier origin would record 7 again.
    for (const std::uint64_t origin : {7u, 0u, 9u}) {
        const zel::host::TaskOrigin scope(origin);
        ++launched;
        ASSERT_EQ(Launch(*launcher,
                         [&] {
                             std::scoped_lock guard(lock);
                             seen.push_back(zel::host::TaskOrigin::Current());
                             ran.notify_all();
                         }),
                  zel::sOk);
        // One at a time, so that the idle worker serves the next origin.
        std::unique_lock guard(lock);
        ASSERT_TRUE(ran.wait_for(guard, std::chrono::seconds(30), [&] { return seen.size() == launched; }));
    }
    launcher->Shutdown();
    // Read without the lock, which is fine once Shutdown has waited for the workers.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{7, 0, 9}));
    EXPECT_EQ(zel::host::TaskOrigin::Current(), 0u) << "a scope gives back the origin before it";
}

}  // namespace
