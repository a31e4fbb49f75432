// Cloud placeholders through the system's own test and hydration functions,
// found when the object is made; without them no file is a placeholder and
// none can be hydrated.
#pragma once

#include "encryption/common/onedrive_commander.h"
#include "frame/object.h"
#include "win32/file.h"
#include "win32/guid.h"
#include "win32/library.h"

namespace encryption::file_encryption::common {

// The libraries the functions come from; tests name fakes by full path.
struct CloudFileLibraries {
    const char16_t* ntdll = u"ntdll.dll";
    const char16_t* kernel32 = u"kernel32.dll";
    const char16_t* cloudFiles = u"CldApi.dll";
};

namespace detail {

// A library reference, given back when it goes.
class LibraryReference {
public:
    LibraryReference() = default;
    explicit LibraryReference(HMODULE module) noexcept : module_(module) {}
    LibraryReference(LibraryReference&& other) noexcept;
    LibraryReference& operator=(LibraryReference&& other) noexcept;
    LibraryReference(const LibraryReference&) = delete;
    LibraryReference& operator=(const LibraryReference&) = delete;
    ~LibraryReference();

    HMODULE Get() const noexcept { return module_; }
    explicit operator bool() const noexcept { return module_ != nullptr; }

private:
    HMODULE module_ = nullptr;
};

}  // namespace detail

class OneDriveCommanderImpl : public IOneDriveCommander, public zel::TracerProvider, public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<IOneDriveCommander>;

    // Throws ResultCodeException when "ntdll.dll" or "kernel32.dll" cannot be
    // loaded or the latter lacks "GetFileInformationByHandleEx".
    explicit OneDriveCommanderImpl(zel::IServiceLocator* locator, const CloudFileLibraries& libraries = {});

    zel::result_t IsFilePlaceholder(const char16_t* path) override;
    zel::result_t ForceHydrateFile(const char16_t* path) override;

protected:
    ~OneDriveCommanderImpl() = default;

private:
    using PlaceholderTest = unsigned char (*)(ULONG attributes, ULONG reparseTag);
    using HydratePlaceholder = HRESULT (*)(HANDLE file, LARGE_INTEGER offset, LARGE_INTEGER length, DWORD flags,
                                           OVERLAPPED* overlapped);
    using FileInformationQuery = BOOL (*)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass, LPVOID information,
                                          DWORD size);

    void LookUpCloudFiles(const char16_t* library);

    // Kept while the object lives so that the functions taken from them stay valid.
    detail::LibraryReference ntdll_;
    detail::LibraryReference kernel32_;
    detail::LibraryReference cloudFiles_;
    PlaceholderTest isCloudFilesPlaceholder_ = nullptr;
    PlaceholderTest isPartialPlaceholder_ = nullptr;
    FileInformationQuery getFileInformationByHandleEx_ = nullptr;
    HydratePlaceholder hydratePlaceholder_ = nullptr;
};

}  // namespace encryption::file_encryption::common
