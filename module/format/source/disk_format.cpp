/*
 * Formats a volume through the exports of fmifs.dll and reports the outcome to the caller's
 * callback. Format checks the request, registers a wrapper around the callback for this thread,
 * loads the library and prefers FormatEx2 to FormatEx. The library reports to
 * FormatExCallBackProc, which finds the wrapper by thread; the wrapper's completion flag and error
 * then steer the retries and the final report. The registration must exist before the library is
 * called and outlasts its use.
 */
#include "format/disk_format.h"

#include "format/format_call_back_register.h"
#include "format/format_call_back_wrapper.h"
#include "format/loaded_library.h"
#include "format/scoped_format_call_back_registration.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/object.h"
#include "frame/trace.h"
#include "frame/win32_result.h"
#include "win32/fmifs.h"
#include "win32/thread.h"

namespace encryption::file_encryption::common {
namespace {

constexpr const char* diskFormatFunction = "encryption::file_encryption::common::FileSystemImpl::DiskFormat";
constexpr std::size_t maximumLabelLength = 32;
constexpr int maximumAttempts = 5;
constexpr DWORD retryPauseMilliseconds = 100;

// The system error of a format call that failed, 0 after success.
DWORD TraceSystemFailure(zel::ITracer* tracer, const char* function, const DiskFormatParameters& request,
                         BOOL formatted) {
    if (formatted) return ERROR_SUCCESS;
    // Read before the trace, which could itself change the last error.
    const DWORD error = GetLastError();
    ZEL_TRACE(tracer, zel::traceLevelCourse) << diskFormatFunction << " " << function << " for [" << request.drive
                                             << "] ended with system error " << error << ".";
    return error;
}

// A format that failed because the volume's storage is full or cannot be
// written fails with that cause, so that the caller can name it; any other
// failure is told through OnFormatComplete alone.
bool IsStorageFailure(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_IO_DEVICE; }

// Repeats the call after a pause while the volume is reported in use. The wrapper decides, not the
// BOOL of the call: a set completion flag, or an error other than eSharingViolation, ends the
// loop. The system error returned is that of the last call, so the failure of an earlier attempt
// does not survive a later success.
DWORD RunFormatEx2(zel::ITracer* tracer, FormatEx2Function formatEx2, const DiskFormatParameters& request,
                   FormatCallBackWrapper& wrapper) {
    ZEL_TRACE(tracer, zel::traceLevelDetail) << diskFormatFunction << " Use " << "FormatEx2" << " for ["
                                             << request.drive << "]";
    // Borrows the label's characters from `request`, which must stay unchanged through all
    // attempts.
    const FormatEx2Parameters parameters{FormatEx2ParametersVersion,
                                         request.quickFormat ? FormatEx2FlagQuick : 0u, request.label.c_str(),
                                         request.clusterSize, 0};
    DWORD systemError = ERROR_SUCCESS;
    for (int attempt = 1; attempt <= maximumAttempts; ++attempt) {
        const BOOL formatted = formatEx2(request.drive.c_str(), FormatMediaFixedDisk, request.fileSystem.c_str(),
                                         &parameters, &detail::FormatCallBackRegister::FormatExCallBackProc);
        systemError = TraceSystemFailure(tracer, "FormatEx2", request, formatted);
        if (wrapper.IsCompleted()) return systemError;
        zel::result_t error = zel::sOk;
        // The callback procedure records this error on the same thread while formatEx2 runs, so no
        // lock is needed.
        wrapper.GetFormatError(&error);
        if (error != zel::eSharingViolation) return systemError;
        Sleep(retryPauseMilliseconds);
    }
    return systemError;
}

// Makes a single call: a volume in use is not tried again on this path.
DWORD RunFormatEx(zel::ITracer* tracer, FormatExFunction formatEx, const DiskFormatParameters& request) {
    ZEL_TRACE(tracer, zel::traceLevelDetail) << diskFormatFunction << " Use " << "FormatEx" << " for ["
                                             << request.drive << "]";
    const BOOL formatted = formatEx(request.drive.c_str(), FormatMediaFixedDisk, request.fileSystem.c_str(),
                                    request.label.c_str(), request.quickFormat ? TRUE : FALSE, request.clusterSize,
                                    &detail::FormatCallBackRegister::FormatExCallBackProc);
    return TraceSystemFailure(tracer, "FormatEx", request, formatted);
}

void Format(zel::ITracer* tracer, const DiskFormatParameters& request, IFormatCallBack* callback) {
    // A label of 32 characters passes, one of 33 is refused before anything is registered or
    // loaded.
    if (request.label.size() > maximumLabelLength) {
        ZEL_THROW_RESULT(zel::eInvalidArgument, "The label has ", request.label.size(), " characters, more than ",
                         maximumLabelLength, ".");
    }
    ZEL_CHECK_RESULT(callback ? zel::sOk : zel::eInvalidArgument, "No callback.");
    const zel::Ref<FormatCallBackWrapper> wrapper = zel::MakeSimpleObject<FormatCallBackWrapper>(callback);
    // Registers the wrapper and not the caller's object, so the end of a single attempt is not
    // announced to the caller. It throws when this thread is already formatting, as when a
    // callback calls DiskFormat again.
    detail::ScopedFormatCallBackRegistration registration(wrapper.Get(), tracer);
    DWORD systemError = ERROR_SUCCESS;
    bool completed = false;
    {
        const detail::LoadedLibrary library(u"fmifs.dll");
        if (const FARPROC formatEx2 = library.Find("FormatEx2")) {
            systemError = RunFormatEx2(tracer, reinterpret_cast<FormatEx2Function>(formatEx2), request, *wrapper);
        } else {
            const FARPROC formatEx = library.Find("FormatEx");
            ZEL_CHECK_WIN32(formatEx != nullptr, "\"fmifs.dll\" exports neither FormatEx2 nor FormatEx.");
            systemError = RunFormatEx(tracer, reinterpret_cast<FormatExFunction>(formatEx), request);
        }
        completed = wrapper->IsCompleted();
        // Reached after success and failure alike. When the library or its exports are missing, an
        // exception has already left the block and this report is not made.
        callback->OnFormatComplete(&completed);
    }
    registration.Finish();
    // Both conditions are needed: a completed format is not turned into an error by a system error
    // left from the call. The callback has already been told false here, and the caller
    // additionally gets the cause as a result code.
    if (!completed && IsStorageFailure(systemError))
        ZEL_THROW_RESULT(zel::ResultFromWin32Error(systemError), "The format of [", request.drive,
                         "] failed: its storage is full or cannot be written.");
}

}  // namespace

zel::result_t DiskFormat(zel::ITracer* tracer, const DiskFormatParameters& request,
                         IFormatCallBack* callback) noexcept {
    // MethodFrame turns what Format throws into the returned code; an exception that got past it
    // would end the process, because this function is noexcept.
    return zel::MethodFrame(tracer, diskFormatFunction, [&] { Format(tracer, request, callback); });
}

}  // namespace encryption::file_encryption::common
