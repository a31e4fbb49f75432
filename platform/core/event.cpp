/*
 * Implements events and the waits on handles. An event is a flag with a condition variable, held
 * in the handle table; SetEvent raises the flag, and a wait that succeeds lowers it again unless
 * the event is manual-reset. The wait functions take any waitable object, not just events, and
 * keep it alive until the wait ends, even if its handle is closed.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "win32/synch.h"
#include "zel_platform/handle_table.h"

namespace zel::platform {
namespace {

class Event final : public WaitableObject {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    void Set() {
        {
            std::lock_guard guard(lock_);
            // Changed under the lock, or a waiter that has just seen false could go to sleep and
            // miss the notification.
            signalled_ = true;
        }
        if (manualReset_) {
            changed_.notify_all();
        } else {
            // One signal lets one wait through, so waking more threads would be useless.
            changed_.notify_one();
        }
    }

    void Reset() {
        std::lock_guard guard(lock_);
        signalled_ = false;
    }

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock guard(lock_);
        const auto isSignalled = [this] { return signalled_; };
        if (milliseconds == INFINITE) {
            changed_.wait(guard, isSignalled);
        } else if (!changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), isSignalled)) {
            return WAIT_TIMEOUT;
        }
        // Still under the lock, so no second waiter can take the same signal.
        if (!manualReset_) signalled_ = false;
        return WAIT_OBJECT_0;
    }

private:
    const bool manualReset_;
    bool signalled_;
    std::mutex lock_;
    std::condition_variable changed_;
};

}  // namespace
}  // namespace zel::platform

using zel::platform::Event;

ZEL_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    try {
        HANDLE handle = zel::platform::RegisterHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
        // Clears any stale error, for callers that test for ERROR_ALREADY_EXISTS after success.
        if (handle) SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

ZEL_PLATFORM_API BOOL SetEvent(HANDLE event) {
    auto object = zel::platform::LookUpHandleAs<Event>(event);
    if (!object) return FALSE;
    object->Set();
    return TRUE;
}

ZEL_PLATFORM_API BOOL ResetEvent(HANDLE event) {
    auto object = zel::platform::LookUpHandleAs<Event>(event);
    if (!object) return FALSE;
    object->Reset();
    return TRUE;
}

ZEL_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    auto object = zel::platform::LookUpHandleAs<zel::platform::WaitableObject>(handle);
    if (!object) return WAIT_FAILED;
    return object->Wait(milliseconds);
}

ZEL_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForSingleObjectEx(handle, milliseconds, FALSE);
}
