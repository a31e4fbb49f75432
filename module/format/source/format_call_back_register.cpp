/*
 * Receives the format library's callbacks and passes them to the object registered for the current
 * thread. FormatExCallBackProc fetches that object and the tracer under the lock, then hands the
 * command to HandleCommand without it. Progress and completion go on to the object; a volume in
 * use or an unknown command is recorded as the format error that the retry loop in DiskFormat
 * reads. A thread must register before it calls the library and unregister afterwards.
 */
#include "format/format_call_back_register.h"

#include "format/format_error_provider.h"
#include "frame/check.h"
#include "frame/trace.h"
#include "win32/process_memory.h"
#include "win32/thread.h"

namespace encryption::file_encryption::common::detail {
namespace {

constexpr const char* callBackProcFunction =
    "encryption::file_encryption::common::`anonymous-namespace'::FormatCallBackRegister::FormatExCallBackProc";

// A thread identifier as "{tid:0x04d2}": at least four hexadecimal digits.
struct ThreadIdentifier {
    DWORD id;
};

// The width is a minimum, so 74565 prints as "{tid:0x12345}". Decimal and the blank fill are
// restored for whatever follows in the same message.
zel::trace::MessageBuilder& operator<<(zel::trace::MessageBuilder& builder, ThreadIdentifier thread) noexcept {
    return builder << "{tid:0x" << zel::trace::hex << zel::trace::Fill{'0'} << zel::trace::Width{4} << thread.id
                   << zel::trace::dec << zel::trace::Fill{' '} << "}";
}

// Copies the argument's target without faulting on an address that cannot be read.
template <class T>
bool ReadArgument(const void* argument, T& value) {
    // A null address is refused first. The size comes from T: four bytes for the progress value,
    // one for the completion status.
    return argument && ReadProcessMemory(GetCurrentProcess(), argument, &value, sizeof value, nullptr);
}

// An object without IFormatErrorProvider is passed over silently. The wrapper that DiskFormat
// registers has the interface.
void SetFormatError(IFormatCallBack* callback, zel::result_t error) {
    zel::Ref<IFormatErrorProvider> provider;
    if (zel::Succeeded(callback->QueryInterface(IFormatErrorProvider::iid, provider.ReceiveVoid())) && provider) {
        provider->SetFormatError(error);
    }
}

bool HandleProgress(IFormatCallBack* callback, zel::ITracer* tracer, const void* argument) {
    std::uint32_t percent = 0;
    if (!ReadArgument(argument, percent)) {
        ZEL_TRACE(tracer, zel::traceLevelFailure) << callBackProcFunction << " Can't convert progress args.";
        return false;
    }
    // Cancellation is the one answer that stops the format; other failures of the callback are
    // ignored.
    return callback->OnFormatProgress(&percent) != zel::eOperationCancelled;
}

bool HandleCompletion(IFormatCallBack* callback, zel::ITracer* tracer, const void* argument) {
    BYTE status = 0;
    if (!ReadArgument(argument, status)) {
        ZEL_TRACE(tracer, zel::traceLevelFailure) << callBackProcFunction << " Can't convert operation complete args.";
        const bool failed = false;
        // The real status is unknown here, so the callback hears of a failure instead of hearing
        // nothing.
        callback->OnFormatComplete(&failed);
        return false;
    }
    ZEL_TRACE(tracer, zel::traceLevelCourse)
        << callBackProcFunction << " Operation complete status=[" << unsigned{status} << "].";
    // Any nonzero status counts as success. A failed format still returns true below, because the
    // message itself was handled.
    const bool succeeded = status != 0;
    callback->OnFormatComplete(&succeeded);
    return true;
}

// Returns false when the format should stop; FormatExCallBackProc turns that into 0 for the
// library.
bool HandleCommand(IFormatCallBack* callback, zel::ITracer* tracer, DWORD command, void* argument) {
    switch (command) {
        case FormatCommandProgress:
            return HandleProgress(callback, tracer, argument);
        case FormatCommandDone:
            return HandleCompletion(callback, tracer, argument);
        case FormatCommandVolumeInUse:
            ZEL_TRACE(tracer, zel::traceLevelCourse)
                << callBackProcFunction << " Format failed with error VolumeInUse(" << command << ").";
            // RunFormatEx2 tries again for this error and for no other, so the value must match
            // its test.
            SetFormatError(callback, zel::eSharingViolation);
            return true;
        // These two are traced and leave the recorded error alone, unlike the default case.
        case 1:
        case 15:
            ZEL_TRACE(tracer, zel::traceLevelCourse) << callBackProcFunction
                                                     << " Format callback called with non-treatable callbackId="
                                                     << zel::trace::Hex(command);
            return true;
        default:
            ZEL_TRACE(tracer, zel::traceLevelCourse)
                << callBackProcFunction << " Called with callbackId=" << zel::trace::Hex(command);
            // An unknown command does not stop the format, but the recorded error differs from
            // eSharingViolation and so does not ask for a retry.
            SetFormatError(callback, zel::eUnexpected);
            return true;
    }
}

}  // namespace

FormatCallBackRegister& FormatCallBackRegister::Instance() {
    // A local static is initialised once, even when several threads arrive here together.
    static FormatCallBackRegister callBackRegister;
    return callBackRegister;
}

void FormatCallBackRegister::RegisterCallBack(IFormatCallBack* callback, zel::ITracer* tracer) {
    const DWORD threadId = GetCurrentThreadId();
    // One lock covers the test, the insertion and the choice of tracer, so other threads never see
    // a half-finished registration.
    std::lock_guard guard(lock_);
    if (callbacks_.contains(threadId)) {
        ZEL_THROW_RESULT(zel::eAlreadyExists, "Callback for thread ", ThreadIdentifier{threadId}, " already exists.");
    }
    callbacks_.emplace(threadId, zel::Ref<IFormatCallBack>(callback));
    // The tracer is shared: while the first one is held, callbacks on other formatting threads are
    // traced through it too.
    if (!tracer_ && tracer) tracer_ = zel::Ref<zel::ITracer>(tracer);
}

void FormatCallBackRegister::UnregisterCallBack() {
    const DWORD threadId = GetCurrentThreadId();
    zel::Ref<IFormatCallBack> removed;
    zel::Ref<zel::ITracer> droppedTracer;
    {
        std::lock_guard guard(lock_);
        const auto entry = callbacks_.find(threadId);
        // Thrown before anything is changed, so the map and the tracer stay as they were.
        if (entry == callbacks_.end()) {
            ZEL_THROW_RESULT(zel::eNotFound, "Callback for thread ", ThreadIdentifier{threadId}, " not exist in map.");
        }
        removed = std::move(entry->second);
        callbacks_.erase(entry);
        if (callbacks_.empty()) droppedTracer = std::move(tracer_);
    }
    // The references go after the lock: a release may end an object.
}

// The returned references are copies, which keep the objects alive during the callback after the
// lock is released. The tracer is filled in even when the thread has no entry, so that the miss
// can be traced.
FormatCallBackRegister::Lookup FormatCallBackRegister::Find(DWORD threadId) {
    std::lock_guard guard(lock_);
    Lookup found{nullptr, tracer_};
    if (const auto entry = callbacks_.find(threadId); entry != callbacks_.end()) found.callback = entry->second;
    return found;
}

BYTE FormatCallBackRegister::FormatExCallBackProc(DWORD command, DWORD value, void* argument) noexcept {
    // An exception must not travel into the library's code, so whatever is thrown here ends as 0.
    try {
        const DWORD threadId = GetCurrentThreadId();
        const Lookup found = Instance().Find(threadId);
        if (!found.callback) {
            ZEL_TRACE(found.tracer, zel::traceLevelFailure)
                << callBackProcFunction << " Can't find callback object in map for thread "
                << ThreadIdentifier{threadId};
            // Without a registered object nobody can follow the format, so the answer is the same
            // as for a cancellation.
            return 0;
        }
        ZEL_TRACE(found.tracer, zel::traceLevelDetail) << callBackProcFunction << " Data size=[" << value << "]";
        return HandleCommand(found.callback.Get(), found.tracer.Get(), command, argument) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace encryption::file_encryption::common::detail
