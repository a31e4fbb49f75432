#include "volume_formatter.h"

#include <bit>

#include "mkntfs_command.h"
#include "mkntfs_progress_parser.h"
#include "win32/drive_map.h"
#include "win32/unicode.h"
#include "zero_fill_process.h"

namespace zel::platform::fmifs {
namespace {

constexpr DWORD minimumClusterSize = 512;
constexpr std::size_t keptOutput = 4096;

// Tells the letter's format watcher that a format starts (before the device
// is examined: the watcher dismounts the volume's idle file system) and, when
// it goes (after the device is closed and mkntfs reaped), how it ended. A
// start that the watcher refused gets no end.
class FormatNotice final {
public:
    explicit FormatNotice(WCHAR letter)
        : letter_(letter), accepted_(ZelNotifyDriveFormat(letter_, FALSE, FALSE) != FALSE) {}
    FormatNotice(const FormatNotice&) = delete;
    FormatNotice& operator=(const FormatNotice&) = delete;
    ~FormatNotice() {
        if (accepted_) ZelNotifyDriveFormat(letter_, TRUE, succeeded_ ? TRUE : FALSE);
    }
    bool Accepted() const { return accepted_; }
    void Succeeded() { succeeded_ = true; }

private:
    WCHAR letter_;
    bool accepted_;
    bool succeeded_ = false;
};
constexpr DWORD maximumClusterSize = 2 * 1024 * 1024;

bool IsNtfs(std::u16string_view fileSystem) {
    if (fileSystem.size() != 4) return false;
    for (std::size_t index = 0; index < 4; ++index) {
        if (ZelCharLower(fileSystem[index]) != u"ntfs"[index]) return false;
    }
    return true;
}

bool IsValidClusterSize(DWORD clusterSize) {
    return clusterSize == 0 ||
           (std::has_single_bit(clusterSize) && clusterSize >= minimumClusterSize && clusterSize <= maximumClusterSize);
}

bool IsLetter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }

// "X:", "X:\", "X:/", "\\.\X:" or "\\?\X:\": the letter; anything else: none.
std::optional<WCHAR> DriveLetter(std::u16string_view drive) {
    if (drive.starts_with(u"\\\\.\\") || drive.starts_with(u"\\\\?\\")) drive.remove_prefix(4);
    if (drive.size() < 2 || !IsLetter(drive[0]) || drive[1] != u':') return std::nullopt;
    if (drive.size() == 3 && (drive[2] == u'\\' || drive[2] == u'/')) return drive[0];
    if (drive.size() == 2) return drive[0];
    return std::nullopt;
}

}  // namespace

VolumeFormatter::VolumeFormatter(const FormatRequest& request, FormatCallbackProcedure callback)
    : request_(request), callback_(callback) {}

DWORD VolumeFormatter::Run() {
    const DWORD error = Format();
    ReportDone(error == ERROR_SUCCESS);
    return error;
}

DWORD VolumeFormatter::Format() {
    std::string label;
    if (const DWORD error = CheckRequest(label)) return error;
    const auto letter = DriveLetter(request_.drive);
    if (!letter) return ERROR_INVALID_NAME;
    FormatNotice notice(*letter);
    const DWORD error = notice.Accepted() ? FormatDevice(*letter, label) : ERROR_SHARING_VIOLATION;
    if (error == ERROR_SHARING_VIOLATION) ReportVolumeInUse();
    if (error == ERROR_SUCCESS) notice.Succeeded();
    return error;
}

// The device is closed (its lock dropped) before the notice of the end.
DWORD VolumeFormatter::FormatDevice(WCHAR letter, const std::string& label) {
    VolumeDevice device;
    if (const DWORD error = device.Open(letter, MountTable::Read())) return error;
    return RunMkntfs(device, label);
}

DWORD VolumeFormatter::CheckRequest(std::string& label) const {
    if (request_.mediaType != FormatMediaFixedDisk || !IsValidClusterSize(request_.clusterSize)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsNtfs(request_.fileSystem)) return ERROR_NOT_SUPPORTED;
    auto narrowLabel = Utf16ToUtf8(request_.label);
    if (!narrowLabel) return ERROR_INVALID_NAME;
    label = std::move(*narrowLabel);
    return ERROR_SUCCESS;
}

DWORD VolumeFormatter::RunMkntfs(const VolumeDevice& device, const std::string& label) {
    const auto program = FindMkntfs();
    if (!program) return ERROR_FILE_NOT_FOUND;
    // A full format writes every sector: the zeros first, in large writes
    // (mkntfs writes them one cluster at a time), then the structures.
    if (!request_.quickFormat) {
        if (const DWORD error = FillWithZeros(device)) return error;
    }
    const MkntfsOptions options{device.Path(), label, request_.clusterSize, true, device.IsRegularFile()};
    MkntfsProcess process;
    if (const DWORD error = process.Start(*program, MkntfsArguments(options))) return error;
    if (!ReportProgress(0)) return ERROR_OPERATION_ABORTED;
    if (const DWORD error = FollowProgress(process)) return error;
    if (!process.WaitSucceeded()) return ErrorOfFailedMkntfs(outputTail_);
    // The volume is formatted now; a stop asked for at this point comes too late.
    ReportProgress(100);
    return ERROR_SUCCESS;
}

// The zeroing counts for the progress up to the structures; a stop from the
// callback kills the child.
DWORD VolumeFormatter::FillWithZeros(const VolumeDevice& device) {
    std::uint64_t size = 0;
    if (const DWORD error = device.Size(&size)) return error;
    ZeroFillProcess process;
    if (const DWORD error = process.Start(device.Descriptor(), size)) return error;
    if (!ReportProgress(0)) return ERROR_OPERATION_ABORTED;
    for (auto percent = process.ReadProgress(); percent; percent = process.ReadProgress()) {
        if (!ReportProgress(*percent * MkntfsProgressParser::structuresPercent / 100)) {
            process.Kill();
            return ERROR_OPERATION_ABORTED;
        }
    }
    return process.Wait();
}

// Until mkntfs closes its output; a stop from the callback kills it.
DWORD VolumeFormatter::FollowProgress(MkntfsProcess& process) {
    MkntfsProgressParser parser;
    for (std::string output = process.ReadOutput(); !output.empty(); output = process.ReadOutput()) {
        outputTail_ += output;
        if (outputTail_.size() > keptOutput) outputTail_.erase(0, outputTail_.size() - keptOutput);
        const auto percent = parser.Feed(output);
        if (percent && !ReportProgress(*percent)) {
            process.Kill();
            return ERROR_OPERATION_ABORTED;
        }
    }
    return ERROR_SUCCESS;
}

bool VolumeFormatter::ReportProgress(DWORD percent) {
    if (reportedPercent_ && percent <= *reportedPercent_) return true;
    reportedPercent_ = percent;
    return callback_(FormatCommandProgress, sizeof percent, &percent) != 0;
}

void VolumeFormatter::ReportVolumeInUse() { callback_(FormatCommandVolumeInUse, 0, nullptr); }

void VolumeFormatter::ReportDone(bool succeeded) {
    BYTE flag = succeeded ? 1 : 0;
    callback_(FormatCommandDone, sizeof flag, &flag);
}

}  // namespace zel::platform::fmifs
