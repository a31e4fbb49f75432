/*
 * Tells whether a file is a cloud placeholder and asks the system to hydrate one. The constructor
 * loads the system libraries and keeps pointers to their exports; the two file methods work from
 * those pointers, so a missing placeholder or hydration export becomes an answer instead of a
 * failed construction. ntdll, kernel32 and the attribute query are required, the cloud files
 * library is not. The members that hold the libraries must live as long as the pointers taken from
 * them. Inside the methods errors are thrown, and MethodFrame turns them into result codes.
 */
#include "encryption/common/onedrive_support_impl.h"

#include <cstdio>
#include <utility>

#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "frame/win32_result.h"

namespace encryption::file_encryption::common {
namespace {

// Sharing all three kinds of access keeps these short opens from blocking other users of the file.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns a file handle for one scope. Copying is deleted because two owners would close the same
// handle twice. INVALID_HANDLE_VALUE is accepted and not closed, so the result of CreateFileW can
// be wrapped first and tested afterwards.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE Get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// Pads to at least four hexadecimal digits and does not cut longer values: 0x20 gives "0020",
// 0x9000001A gives "9000001a". A DWORD needs at most eight digits, so the buffer has room for the
// terminator.
std::string HexWord(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Throws the thread's last error as a result code. When the mapped code is not a failure,
// `fallback` takes its place, so `fallback` must itself be a failure code.
[[noreturn]] void ThrowLastErrorAs(zel::result_t fallback, const zel::string16_t& message) {
    const zel::result_t result = zel::ResultFromLastError();
    throw zel::CheckResultFailedException(ZEL_SOURCE_FILE, __LINE__, zel::Failed(result) ? result : fallback, message);
}

// Returns null when the module lacks the export; the caller decides whether that is an error. The
// pointer is valid while the module stays loaded. The cast is unchecked, so Function must match
// the export's real signature.
template <class Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(GetProcAddress(module, name));
}

}  // namespace

namespace detail {

// Leaves `other` empty, so that the module is freed by one owner.
LibraryReference::LibraryReference(LibraryReference&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)) {}

// Frees the module held so far before taking over the other one. Without the self test, assigning
// an object to itself would free its module and then keep the dead handle.
LibraryReference& LibraryReference::operator=(LibraryReference&& other) noexcept {
    if (this != &other) {
        if (module_) FreeLibrary(module_);
        module_ = std::exchange(other.module_, nullptr);
    }
    return *this;
}

LibraryReference::~LibraryReference() {
    if (module_) FreeLibrary(module_);
}

}  // namespace detail

OneDriveCommanderImpl::OneDriveCommanderImpl(zel::IServiceLocator* locator, const CloudFileLibraries& libraries)
    : zel::TracerProvider(locator), zel::ServiceLocatorProvider(locator) {
    // LoadLibraryW adds a reference even to a module that is already loaded, so the matching
    // FreeLibrary in the destructor does not unload it for others.
    ntdll_ = detail::LibraryReference(LoadLibraryW(libraries.ntdll));
    ZEL_CHECK_WIN32(ntdll_, zel::trace::Quoted(libraries.ntdll));
    kernel32_ = detail::LibraryReference(LoadLibraryW(libraries.kernel32));
    ZEL_CHECK_WIN32(kernel32_, zel::trace::Quoted(libraries.kernel32));

    // Either placeholder test may be missing. Its pointer is then null, and IsFilePlaceholder
    // works with the one that is left.
    isCloudFilesPlaceholder_ = Export<PlaceholderTest>(ntdll_.Get(), "RtlIsCloudFilesPlaceholder");
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << ' '
        << (isCloudFilesPlaceholder_ ? "Obtained RtlIsCloudFilesPlaceholder()."
                                     : "RtlIsCloudFilesPlaceholder() is not available.");
    isPartialPlaceholder_ = Export<PlaceholderTest>(ntdll_.Get(), "RtlIsPartialPlaceholder");
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << ' '
        << (isPartialPlaceholder_ ? "Obtained RtlIsPartialPlaceholder()." : "RtlIsPartialPlaceholder() is not available.");

    getFileInformationByHandleEx_ = Export<FileInformationQuery>(kernel32_.Get(), "GetFileInformationByHandleEx");
    // This export is required, unlike the two tests above: IsFilePlaceholder calls it without a
    // null test.
    ZEL_CHECK_WIN32(getFileInformationByHandleEx_, "GetFileInformationByHandleEx");
    LookUpCloudFiles(libraries.cloudFiles);
}

void OneDriveCommanderImpl::LookUpCloudFiles(const char16_t* library) {
    detail::LibraryReference cloudFiles(LoadLibraryW(library));
    // The object is usable without this library: hydratePlaceholder_ stays unset and
    // ForceHydrateFile answers eNotSupported.
    if (!cloudFiles) {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << "encryption::file_encryption::common::OneDriveCommanderImpl::OneDriveCommanderImpl"
            << " CldApi.dll is not available.";
        return;
    }
    hydratePlaceholder_ = Export<HydratePlaceholder>(cloudFiles.Get(), "CfHydratePlaceholder");
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << "encryption::file_encryption::common::OneDriveCommanderImpl::OneDriveCommanderImpl" << ' '
        << (hydratePlaceholder_ ? "Obtained CfHydratePlaceholder()." : "CfHydratePlaceholder() is not available.");
    // Moving the reference into the member keeps the library loaded while the pointer is in use.
    // Without the export, the local reference releases the library on return.
    if (hydratePlaceholder_) cloudFiles_ = std::move(cloudFiles);
}

// Answers sOk for a placeholder and sFalse for any other file. sFalse is an answer and not an
// error, so callers must compare with sOk.
zel::result_t OneDriveCommanderImpl::IsFilePlaceholder(const char16_t* path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!path) ZEL_THROW_RESULT(zel::eInvalidArgument, "null path");
        if (!isCloudFilesPlaceholder_ && !isPartialPlaceholder_) {
            ZEL_TRACE(Tracer(), zel::traceLevelDetail)
                << ZEL_FUNCTION << " RtlIsCloudFilesPlaceholder and RtlIsPartialPlaceholder are not available : we "
                << "have a pre Windows 10 RS 2 system. ==> No placeholders. File " << zel::trace::Quoted(path) << '.';
            return zel::sFalse;
        }
        // FILE_FLAG_OPEN_REPARSE_POINT opens the reparse point itself instead of following it, so
        // the attributes and tag read below are its own. Attribute access is enough for that
        // query; the file's data is not requested.
        const FileHandle file(CreateFileW(path, FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file.Get() == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            ThrowLastErrorAs(zel::eUnspecified, zel::BuildCheckMessage(ZEL_FUNCTION, "CreateFileW(", zel::trace::Quoted(path),
                                                                       ") failed with Win32 error 0n", error, "."));
        }
        FILE_ATTRIBUTE_TAG_INFO information{};
        if (!getFileInformationByHandleEx_(file.Get(), FileAttributeTagInfo, &information, sizeof information)) {
            const DWORD error = GetLastError();
            // This one error counts as "not a placeholder"; other errors are thrown.
            if (error == ERROR_INVALID_PARAMETER) {
                ZEL_TRACE(Tracer(), zel::traceLevelDetail)
                    << ZEL_FUNCTION << " GetFileInformationByHandleEx() got 87 (ERROR_INVALID_PARAMETER) for "
                    << zel::trace::Quoted(path) << ". Hello, Rarivuzevi.";
                return zel::sFalse;
            }
            ThrowLastErrorAs(zel::eUnspecified,
                             zel::BuildCheckMessage(ZEL_FUNCTION, "Can't query attributes for ", zel::trace::Quoted(path),
                                                    " (Win32 error: 0n", error, ")."));
        }
        ZEL_TRACE(Tracer(), zel::traceLevelDetail)
            << ZEL_FUNCTION << " GetFileInformationByHandleEx(" << zel::trace::Quoted(path) << ") returned "
            << ": FileAttributes=0x" << HexWord(information.FileAttributes) << ", ReparseTag=0x"
            << HexWord(information.ReparseTag);
        // The tests run in this order and the first nonzero answer decides. At least one pointer
        // is set here, because the case with both null has already returned.
        const std::pair<PlaceholderTest, const char*> tests[] = {
            {isCloudFilesPlaceholder_, "RtlIsCloudFilesPlaceholder("},
            {isPartialPlaceholder_, "RtlIsPartialPlaceholder("},
        };
        for (const auto& [test, name] : tests) {
            if (!test) continue;
            const unsigned answer = test(information.FileAttributes, information.ReparseTag);
            ZEL_TRACE(Tracer(), zel::traceLevelDetail)
                << ZEL_FUNCTION << ' ' << name << zel::trace::Quoted(path) << ") returned " << answer;
            if (answer) return zel::sOk;
        }
        ZEL_TRACE(Tracer(), zel::traceLevelDetail)
            << ZEL_FUNCTION << " Succeeded negative test for file " << zel::trace::Quoted(path) << '.';
        return zel::sFalse;
    });
}

zel::result_t OneDriveCommanderImpl::ForceHydrateFile(const char16_t* path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!path) ZEL_THROW_RESULT(zel::eInvalidArgument, "null path");
        if (!hydratePlaceholder_) {
            ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Can not hydrate " << zel::trace::Quoted(path)
                                                       << ": CfHydratePlaceholder() unavailable";
            return zel::eNotSupported;
        }
        const FileHandle file(CreateFileW(path, 0, shareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        if (file.Get() == INVALID_HANDLE_VALUE) {
            ThrowLastErrorAs(zel::eUnspecified, zel::BuildCheckMessage(ZEL_FUNCTION, zel::trace::Quoted(path)));
        }
        const HRESULT result = hydratePlaceholder_(file.Get(), LARGE_INTEGER{0}, LARGE_INTEGER{-1}, 0, nullptr);
        // The HRESULT goes into the message alone; the caller receives eUnspecified whatever the
        // cause was.
        if (result < 0) {
            ZEL_THROW_RESULT(zel::eUnspecified, "CfHydratePlaceholder() failed for file ", zel::trace::Quoted(path),
                             " with HRESULT of 0n", result);
        }
        ZEL_TRACE(Tracer(), zel::traceLevelDetail)
            << ZEL_FUNCTION << " Succeeded for file " << zel::trace::Quoted(path) << '.';
        return zel::sOk;
    });
}

}  // namespace encryption::file_encryption::common
