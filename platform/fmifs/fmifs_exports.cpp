// The two exports of "fmifs.dll".
#include <new>

#include "format_request.h"
#include "volume_formatter.h"
#include "win32/fmifs.h"

namespace {

// Runs the formatter and turns its result into the BOOL and last error of the exports. Every
// exception is caught here so that none passes into the caller. The last error is set on success
// too, to ERROR_SUCCESS.
BOOL RunFormat(const zel::platform::fmifs::FormatRequest& request, FormatCallbackProcedure callback) {
    DWORD error;
    try {
        error = zel::platform::fmifs::VolumeFormatter(request, callback).Run();
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        error = ERROR_GEN_FAILURE;
    }
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL Refuse() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // namespace

ZEL_PLATFORM_API BOOL FormatEx2(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem,
                                const FormatEx2Parameters* parameters, FormatCallbackProcedure callback) {
    // The null checks must come before the request is filled, because building a string view from
    // a null pointer is undefined. Only the label inside the parameters may be null.
    if (!drive || !fileSystem || !parameters || !callback) return Refuse();
    if (parameters->version != FormatEx2ParametersVersion) return Refuse();
    // The request holds views and copies no text, so the caller's strings must stay alive and
    // unchanged until RunFormat returns.
    zel::platform::fmifs::FormatRequest request;
    request.drive = drive;
    request.mediaType = mediaType;
    request.fileSystem = fileSystem;
    request.label = parameters->label ? parameters->label : u"";
    request.quickFormat = (parameters->flags & FormatEx2FlagQuick) != 0;
    request.clusterSize = parameters->clusterSize;
    return RunFormat(request, callback);
}

ZEL_PLATFORM_API BOOL FormatEx(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem, LPCWSTR label, BOOL quickFormat,
                               DWORD clusterSize, FormatCallbackProcedure callback) {
    if (!drive || !fileSystem || !callback) return Refuse();
    zel::platform::fmifs::FormatRequest request;
    request.drive = drive;
    request.mediaType = mediaType;
    request.fileSystem = fileSystem;
    // An absent label becomes an empty one here, as in FormatEx2, so the formatter sees a single
    // form for both.
    request.label = label ? label : u"";
    // Any nonzero BOOL counts as true, not just TRUE.
    request.quickFormat = quickFormat != FALSE;
    request.clusterSize = clusterSize;
    return RunFormat(request, callback);
}
