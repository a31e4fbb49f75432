/*
 * Implements a file stream on top of one Win32 file handle. Init must succeed before the other
 * operations can work: it translates the caller's flags, makes sure that an existing file is not
 * just a placeholder, and opens the handle, which the destructor closes. Reading, writing and
 * seeking share the handle's file position. Resizing leaves that position where it was, either
 * through a system function looked up once per process or by moving the position and putting it
 * back.
 */
#include "encryption/common/file_io.h"

#include <atomic>
#include <limits>

#include "frame/trace.h"
#include "frame/win32_result.h"
#include "win32/library.h"
#include "zel/file_factory.h"

namespace encryption::file_encryption::common {
namespace {

constexpr std::uint32_t openModeCreateAlways = zel::fileCreateAlways;
constexpr std::uint32_t openModeOpenExisting = zel::fileOpenExisting;
// CreateFileW takes attributes and behaviour flags in the same argument, so the caller's value is
// masked with this and other bits are dropped silently.
constexpr std::uint32_t passedAttributes =
    zel::fileAttributeReadOnly | zel::fileAttributeHidden | zel::fileAttributeSystem | zel::fileAttributeArchive;

// Must run right after the failed call, before another system call replaces the last error. An
// error that does not map to a failure becomes eUnspecified.
zel::result_t LastFailure() {
    const zel::result_t result = zel::ResultFromLastError();
    return zel::Failed(result) ? result : zel::eUnspecified;
}

DWORD SystemAccess(std::uint32_t access) {
    DWORD result = 0;
    if (access & zel::fileAccessRead) result |= GENERIC_READ;
    if (access & zel::fileAccessWrite) result |= GENERIC_WRITE;
    if (access & zel::fileAccessExecute) result |= GENERIC_EXECUTE;
    return result;
}

// A value of 0 shares nothing: other attempts to open the file for reading, writing or deleting
// fail while the handle is open.
DWORD SystemShare(std::uint32_t share) {
    DWORD result = 0;
    if (share & zel::fileShareRead) result |= FILE_SHARE_READ;
    if (share & zel::fileShareWrite) result |= FILE_SHARE_WRITE;
    if (share & zel::fileShareDelete) result |= FILE_SHARE_DELETE;
    return result;
}

// The flag tells "not looked up yet" from "looked up and not found", since the pointer is null in
// both cases. The pointer is stored before the flag is released, so a thread that sees the flag
// set also sees the pointer.
std::atomic<bool> sizeFunctionLookedUp{false};
std::atomic<detail::SetFileInformationFunction> sizeFunction{nullptr};

detail::SetFileInformationFunction LookUp(HMODULE library) {
    if (!library) return nullptr;
    return reinterpret_cast<detail::SetFileInformationFunction>(GetProcAddress(library, "SetFileInformationByHandle"));
}

}  // namespace

namespace detail {

// Two threads may both do the first lookup; they store the same address, so no lock is needed. The
// last error is saved and put back so that the lookup stays invisible to the caller.
SetFileInformationFunction SizeFunction() noexcept {
    if (!sizeFunctionLookedUp.load(std::memory_order_acquire)) {
        const DWORD error = GetLastError();
        sizeFunction.store(LookUp(GetModuleHandleW(u"kernel32.dll")), std::memory_order_relaxed);
        sizeFunctionLookedUp.store(true, std::memory_order_release);
        SetLastError(error);
    }
    return sizeFunction.load(std::memory_order_relaxed);
}

// Replaces the function for the whole process. A library that cannot be loaded, or lacks the
// function, stores null, which sends SetSize to SetSizeByMoving. The library is not released here,
// so the stored address stays valid.
void LookUpSizeFunctionIn(const char16_t* library) noexcept {
    sizeFunction.store(LookUp(LoadLibraryW(library)), std::memory_order_relaxed);
    sizeFunctionLookedUp.store(true, std::memory_order_release);
}

}  // namespace detail

FileIoImpl::FileIoImpl(zel::IServiceLocator* locator)
    : zel::TracerProvider(locator), zel::ServiceLocatorProvider(locator) {}

FileIoImpl::~FileIoImpl() { CloseFile(); }

void FileIoImpl::CloseFile() noexcept {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE));
}

// Traced as part of Init, whose step this is.
constexpr const char* initFunction = "encryption::file_encryption::common::FileIoImpl::Init";

zel::result_t FileIoImpl::HydratePlaceholder(const char16_t* path, IOneDriveCommander& placeholders) {
    const zel::result_t test = placeholders.IsFilePlaceholder(path);
    // Only sOk marks a placeholder. Another success code, such as sFalse, means there is nothing
    // to fetch and becomes sOk for Init.
    if (zel::Failed(test) || test != zel::sOk) return zel::Failed(test) ? test : zel::sOk;
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << initFunction << " Came across a PLACEHOLDER file=[" << path
                                               << "]. Will try to force a hydration.";
    const zel::result_t hydration = placeholders.ForceHydrateFile(path);
    if (zel::Failed(hydration)) return hydration;
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << initFunction << " Hydration of [" << path << "] succeeded.";
    return zel::sOk;
}

zel::result_t FileIoImpl::Init(const char16_t* path, std::uint32_t access, std::uint32_t share,
                               std::uint32_t openMode, std::uint32_t attributes,
                               zel::Ref<IOneDriveCommander> placeholders) {
    if (!path) return zel::eInvalidArgument;
    DWORD disposition = 0;
    if (openMode == openModeCreateAlways) {
        disposition = CREATE_ALWAYS;
    } else if (openMode == openModeOpenExisting) {
        // The service is needed only here, since creating a file discards the old content and has
        // nothing to hydrate.
        if (!placeholders) return zel::eInvalidArgument;
        // Hydration comes before the open, and a failure returns while a file held from an earlier
        // Init is still open.
        if (const zel::result_t result = HydratePlaceholder(path, *placeholders); zel::Failed(result)) return result;
        disposition = OPEN_EXISTING;
    } else {
        return zel::eInvalidArgument;
    }
    // From here on the earlier file is gone, even if the new one cannot be opened.
    CloseFile();
    file_ = CreateFileW(path, SystemAccess(access), SystemShare(share), nullptr, disposition,
                        attributes & passedAttributes, nullptr);
    // The last error is read only on failure, because CREATE_ALWAYS also sets it when it succeeds
    // in replacing an existing file.
    return file_ == INVALID_HANDLE_VALUE ? LastFailure() : zel::sOk;
}

zel::result_t FileIoImpl::Read(void* buffer, std::uint32_t size, std::uint32_t* read) {
    DWORD done = 0;
    const BOOL succeeded = ReadFile(file_, buffer, size, &done, nullptr);
    // The count is stored on failure too. At the end of the file the call succeeds with a count of
    // 0, which is how a reader knows to stop.
    if (read) *read = done;
    return succeeded ? zel::sOk : LastFailure();
}

zel::result_t FileIoImpl::Write(const void* buffer, std::uint32_t size, std::uint32_t* written) {
    DWORD done = 0;
    const BOOL succeeded = WriteFile(file_, buffer, size, &done, nullptr);
    if (written) *written = done;
    return succeeded ? zel::sOk : LastFailure();
}

zel::result_t FileIoImpl::Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) {
    // 1 is the current position and 2 the end; other values count from the beginning. In a file of
    // 100 bytes, origin 2 with offset -10 gives position 90.
    const DWORD method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
    LARGE_INTEGER moved{0};
    if (!SetFilePointerEx(file_, LARGE_INTEGER{offset}, &moved, method)) return LastFailure();
    if (position) *position = static_cast<std::uint64_t>(moved.QuadPart);
    return zel::sOk;
}

zel::result_t FileIoImpl::GetPosition(std::uint64_t* position) {
    if (!position) return zel::eInvalidArgument;
    return Seek(1, 0, position);
}

zel::result_t FileIoImpl::GetSize(std::uint64_t* size) {
    if (!size) return zel::eInvalidArgument;
    // A local receives the value, so the caller's size is unchanged when the call fails.
    LARGE_INTEGER value{0};
    if (!GetFileSizeEx(file_, &value)) return LastFailure();
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return zel::sOk;
}

zel::result_t FileIoImpl::SetSize(std::uint64_t size) {
    // The system takes a signed 64-bit size, and a larger value would turn negative in the casts
    // below.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return zel::eInvalidArgument;
    if (const auto setInformation = detail::SizeFunction()) {
        // Sets the end of the file directly, without touching the file position.
        FILE_END_OF_FILE_INFO information{LARGE_INTEGER{static_cast<std::int64_t>(size)}};
        return setInformation(file_, FileEndOfFileInfo, &information, sizeof information) ? zel::sOk : LastFailure();
    }
    return SetSizeByMoving(static_cast<std::int64_t>(size));
}

// SetEndOfFile cuts or extends at the current position, so the position has to travel: from 10, a
// new size of 100 moves it to 100, sets the end and returns it to 10. No other read, write or seek
// may use the handle in between.
zel::result_t FileIoImpl::SetSizeByMoving(std::int64_t size) {
    LARGE_INTEGER current{0};
    if (!SetFilePointerEx(file_, LARGE_INTEGER{0}, &current, FILE_CURRENT)) return LastFailure();
    if (!SetFilePointerEx(file_, LARGE_INTEGER{size}, nullptr, FILE_BEGIN)) return LastFailure();
    const BOOL truncated = SetEndOfFile(file_);
    // The error is captured before the next call can overwrite it. A failed return of the position
    // is reported only when the end was set; otherwise the first failure wins.
    const zel::result_t truncation = truncated ? zel::sOk : LastFailure();
    // The position goes back also when the end could not be set.
    if (!SetFilePointerEx(file_, current, nullptr, FILE_BEGIN) && truncated) return LastFailure();
    return truncation;
}

zel::result_t FileIoImpl::Flush() { return FlushFileBuffers(file_) ? zel::sOk : LastFailure(); }

}  // namespace encryption::file_encryption::common
