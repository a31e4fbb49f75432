// FormatCallBackRegister: the process-wide map from a formatting thread to
// the callback object of its DiskFormat call. The format library calls a
// plain procedure without a context argument, on the thread that called it;
// FormatExCallBackProc finds the request through this map.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "encryption/common/format_call_back.h"
#include "win32/fmifs.h"
#include "zel/ref.h"
#include "zel/tracer.h"

namespace encryption::file_encryption::common::detail {

// Safe for concurrent use; the lock guards only the map and the tracer, and
// no callback into a caller runs under it.
class FormatCallBackRegister final {
public:
    static FormatCallBackRegister& Instance();

    FormatCallBackRegister(const FormatCallBackRegister&) = delete;
    FormatCallBackRegister& operator=(const FormatCallBackRegister&) = delete;

    // Registers `callback` for the calling thread; keeps `tracer` (may be
    // null) while the map is not empty, unless one is held already. Throws
    // CheckResultFailedException with 0x80010105 when the thread has an entry.
    void RegisterCallBack(IFormatCallBack* callback, zel::ITracer* tracer);
    // Removes the calling thread's entry, and the tracer with the last entry.
    // Throws CheckResultFailedException with 0x8000004C when there is none;
    // the other threads' entries stay.
    void UnregisterCallBack();

    // The procedure handed to the format library. Never throws.
    static BYTE FormatExCallBackProc(DWORD command, DWORD value, void* argument) noexcept;

private:
    FormatCallBackRegister() = default;

    struct Lookup {
        zel::Ref<IFormatCallBack> callback;
        zel::Ref<zel::ITracer> tracer;
    };
    Lookup Find(DWORD threadId);

    std::mutex lock_;
    std::map<DWORD, zel::Ref<IFormatCallBack>> callbacks_;
    zel::Ref<zel::ITracer> tracer_;
};

}  // namespace encryption::file_encryption::common::detail
