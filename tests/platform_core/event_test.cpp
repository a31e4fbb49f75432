/*
 * Covers events, waits on them, the handling of bad handles, and critical sections. Most event
 * tests create an unnamed event through MakeEvent, whose result closes the handle at the end of
 * the scope, and then compare what zero, finite or infinite waits return. Where threads take part,
 * short sleeps give the other side time to reach its wait, and the threads are joined before the
 * objects they use go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win32/synch.h"

namespace {

// Lets unique_ptr own a HANDLE; it calls the closer only for a non-null handle.
struct EventCloser {
    void operator()(void* handle) const { CloseHandle(handle); }
};
using UniqueEvent = std::unique_ptr<void, EventCloser>;

UniqueEvent MakeEvent(bool manualReset, bool initialState) {
    HANDLE event = CreateEventW(nullptr, manualReset, initialState, nullptr);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_NE(event, nullptr);
    return UniqueEvent(event);
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
    auto event = MakeEvent(true, false);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    // A second wait on the same signal. It would hang here if the first wait had consumed it.
    EXPECT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 10), WAIT_TIMEOUT);
}

TEST(EventTest, AutoResetReleasesOneWaitPerSignal) {
    auto event = MakeEvent(false, true);
    // The event was created signalled, so this wait succeeds without a SetEvent and uses the
    // signal up.
    EXPECT_EQ(WaitForSingleObjectEx(event.get(), 0, FALSE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObjectEx(event.get(), 0, FALSE), WAIT_TIMEOUT);
    SetEvent(event.get());
    SetEvent(event.get());  // signals are not counted
    EXPECT_EQ(WaitForSingleObjectEx(event.get(), INFINITE, TRUE), WAIT_OBJECT_0);
    // Two SetEvent calls left one signal, and the wait above took it.
    EXPECT_EQ(WaitForSingleObjectEx(event.get(), 20, FALSE), WAIT_TIMEOUT);
}

TEST(EventTest, FiniteWaitTimesOutAfterItsTime) {
    auto event = MakeEvent(true, false);
    // Taken before the wait starts, so the measured time cannot be shorter than the wait itself. A
    // wait that rounds its timeout down would fail the check.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event.get(), 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(EventTest, SignalFromAnotherThreadWakesInfiniteWait) {
    auto event = MakeEvent(false, false);
    std::thread setter([&] {
        // Gives the main thread time to block, so that the signal wakes a wait instead of being
        // found already set.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event.get());
    });
    EXPECT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
    // The thread refers to the local event, and destroying a std::thread that was not joined ends
    // the process.
    setter.join();
}

TEST(EventTest, AutoResetWakesExactlyOneOfManyWaiters) {
    auto event = MakeEvent(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int index = 0; index < 4; ++index) {
        waiters.emplace_back([&] {
            // The limit lets the three threads that get no signal finish; with INFINITE the joins
            // below would never return.
            if (WaitForSingleObject(event.get(), 300) == WAIT_OBJECT_0) ++woken;
        });
    }
    // Time for the waiters to block. A late one changes nothing: the signal stays until one wait
    // takes it, so the count is still one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(event.get());
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(EventTest, ManualResetWakesAllWaiters) {
    auto event = MakeEvent(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int index = 0; index < 4; ++index) {
        waiters.emplace_back([&] {
            // INFINITE works here because the event stays signalled, so a thread that starts
            // waiting after SetEvent passes as well.
            if (WaitForSingleObject(event.get(), INFINITE) == WAIT_OBJECT_0) ++woken;
        });
    }
    SetEvent(event.get());
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(EventTest, NamedEventsAreRefused) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(HandleTest, InvalidHandlesAreReportedNotFollowed) {
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // The slot is reused by a new event; the old handle must not reach it.
    auto reused = MakeEvent(true, false);
    // Null, a handle already closed, and two made-up values. Each must be rejected by looking it
    // up, since following it as a pointer could crash.
    const HANDLE invalidHandles[] = {nullptr, closed, reinterpret_cast<HANDLE>(0x12345678),
                                     reinterpret_cast<HANDLE>(0x7)};
    for (HANDLE handle : invalidHandles) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // A timeout shows that none of the SetEvent calls above reached the new event through the old
    // handle.
    EXPECT_EQ(WaitForSingleObject(reused.get(), 0), WAIT_TIMEOUT);
}

TEST(HandleTest, CloseWhileAnotherThreadWaitsKeepsTheEventAlive) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The wait must run to its timeout, not fail, although the handle is closed meanwhile. The
    // sleep below lets it begin first, since a wait on a closed handle returns WAIT_FAILED.
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(CloseHandle(event));
    waiter.join();
}

TEST(CriticalSectionTest, IsRecursiveForItsOwnerAndExclusiveForOthers) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // Succeeds for the owner and counts as a second entry, so two leaves are needed before another
    // thread can get in.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    // Tried from another thread, because the owner's own attempt would succeed.
    std::thread other([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); });
    other.join();
    LeaveCriticalSection(&section);
    std::thread stillOwned([&] {
        LeaveCriticalSection(&section);  // not the owner: changes nothing
        EXPECT_FALSE(TryEnterCriticalSection(&section));
    });
    stillOwned.join();
    // The second of the owner's two leaves, and the one that frees the section.
    LeaveCriticalSection(&section);
    std::thread released([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&section));
        LeaveCriticalSection(&section);
    });
    released.join();
    DeleteCriticalSection(&section);
}

TEST(CriticalSectionTest, SerialisesConcurrentIncrements) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([&] {
            for (int step = 0; step < 10000; ++step) {
                EnterCriticalSection(&section);
                // Entered twice, so the first leave must not let another thread in. The counter is
                // a plain long: any gap in the exclusion could lose increments and miss 8 * 10000
                // = 80000.
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&section);
}

}  // namespace
