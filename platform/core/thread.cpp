/*
 * Answers thread and process identity calls and sleeps through the matching Linux calls.
 */
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "win32/thread.h"

ZEL_PLATFORM_API DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

ZEL_PLATFORM_API DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// A constant pseudo handle: nothing is registered for it.
ZEL_PLATFORM_API HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

ZEL_PLATFORM_API HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

ZEL_PLATFORM_API void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        // pause returns once a signal has been handled, so the loop is what makes the wait
        // endless.
        for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
