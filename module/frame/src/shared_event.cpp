/*
 * Wraps a Win32 event in a counted object that carries a result code from the signalling thread to
 * the waiting one. SetWithResult stores the code and signals; WaitForResult blocks without a time
 * limit and then reads the code. The two CreateSharedEvent forms build the object and hand it out
 * as ISharedEvent, raising an exception on failure.
 */
#include "frame/shared_event.h"

#include <atomic>

#include "frame/check.h"
#include "frame/object.h"
#include "frame/win32_result.h"
#include "win32/handle.h"
#include "win32/synch.h"

namespace encryption::file_encryption::common {
namespace detail {

// A counted auto-reset event with the result code of the last SetWithResult.
// The code is stored before the signal, so the waiter it wakes reads it.
class SharedEvent : public ISharedEvent {
public:
    using Interfaces = zel::Interfaces<ISharedEvent>;
    static constexpr bool keepsOutOnUnknownInterface = true;

    SharedEvent() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        // The last error is read straight after the failed create, before another call can change
        // it.
        if (!event_) zel::ThrowCheckResultFailed("shared_event", 34, zel::ResultFromLastError(), ZEL_FUNCTION);
    }

    zel::result_t SetWithResult(zel::result_t result) noexcept override {
        if (!event_) return zel::eNotInitialized;
        // Two calls before a wait leave one signal and the later code, as an event does not count
        // its signals.
        result_.store(result);
        return Signal();
    }

    zel::result_t Set() noexcept override {
        // result_ stays as it was, so the woken waiter reads the code of an earlier SetWithResult,
        // or sOk if there was none.
        if (!event_) return zel::eNotInitialized;
        return Signal();
    }

    zel::result_t WaitForResult(zel::result_t* result) noexcept override {
        if (!event_) return zel::eNotInitialized;
        const DWORD answer = WaitForSingleObjectEx(event_, INFINITE, FALSE);
        // INFINITE rules out a timeout and the wait is not alertable, so the last branch handles
        // WAIT_FAILED.
        const zel::result_t outcome = answer == WAIT_OBJECT_0    ? zel::sOk
                                      : answer == WAIT_ABANDONED ? zel::eWaitAbandoned
                                                                 : zel::ResultFromLastError();
        // Written even when the wait failed, so check the returned outcome before using *result.
        if (result) *result = result_.load();
        return outcome;
    }

    zel::result_t Wait() noexcept override {
        zel::result_t ignored = zel::sOk;
        return WaitForResult(&ignored);
    }

protected:
    ~SharedEvent() {
        if (event_) CloseHandle(event_);
    }

private:
    zel::result_t Signal() noexcept { return SetEvent(event_) ? zel::sOk : zel::ResultFromLastError(); }

    HANDLE event_;
    std::atomic<zel::result_t> result_{zel::sOk};
};

}  // namespace detail

void CreateSharedEvent(ISharedEvent** event) {
    zel::Ref<detail::SharedEvent> created = zel::MakeSimpleObject<detail::SharedEvent>();
    const zel::result_t result = created->QueryInterface(ISharedEvent::iid, reinterpret_cast<void**>(event));
    if (zel::Failed(result)) zel::ThrowCheckResultFailed("shared_event", 83, result, ZEL_FUNCTION);
}

zel::Ref<ISharedEvent> CreateSharedEvent() {
    zel::Ref<ISharedEvent> event;
    CreateSharedEvent(event.Receive());
    return event;
}

}  // namespace encryption::file_encryption::common
