// One format of the volume bound to a drive letter, reported to a callback
// procedure on the calling thread.
#pragma once

#include <optional>
#include <string>

#include "format_request.h"
#include "mkntfs_process.h"
#include "volume_device.h"
#include "win32/fmifs.h"

namespace zel::platform::fmifs {

class VolumeFormatter final {
public:
    VolumeFormatter(const FormatRequest& request, FormatCallbackProcedure callback);

    // Formats and reports; always ends with FormatCommandDone. Answers
    // ERROR_SUCCESS or the error of the step that failed (see win32/fmifs.h).
    DWORD Run();

private:
    DWORD Format();
    DWORD CheckRequest(std::string& label) const;
    DWORD FormatDevice(WCHAR letter, const std::string& label);
    DWORD RunMkntfs(const VolumeDevice& device, const std::string& label);
    DWORD FillWithZeros(const VolumeDevice& device);
    DWORD FollowProgress(MkntfsProcess& process);

    // False when the callback asks to stop.
    bool ReportProgress(DWORD percent);
    void ReportVolumeInUse();
    void ReportDone(bool succeeded);

    FormatRequest request_;
    FormatCallbackProcedure callback_;
    std::optional<DWORD> reportedPercent_;
    // The end of mkntfs's output, which names the cause of a failure.
    std::string outputTail_;
};

}  // namespace zel::platform::fmifs
