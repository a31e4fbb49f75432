// A file opened as the framework's byte stream. One owner at a time: no lock.
#pragma once

#include "encryption/common/onedrive_commander.h"
#include "frame/object.h"
#include "win32/file.h"
#include "zel/io.h"

namespace encryption::file_encryption::common {

namespace detail {
using SetFileInformationFunction = BOOL (*)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                            LPVOID information, DWORD size);
// "SetFileInformationByHandle" of the loaded "kernel32.dll", looked up once
// per process; null when the system has none.
SetFileInformationFunction SizeFunction() noexcept;
// Looks the function up in `library` (loaded and kept) instead, from now on.
// For tests that need a system without it.
void LookUpSizeFunctionIn(const char16_t* library) noexcept;
}  // namespace detail

class FileIoImpl : public zel::IIO, public zel::TracerProvider, public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<zel::IIO>;

    explicit FileIoImpl(zel::IServiceLocator* locator);

    // Opens the file: open mode 1 creates or truncates, 4 opens an existing
    // file after hydrating it when it is a cloud placeholder; other modes
    // give 0x80000046. The framework bit sets are turned into the system's.
    zel::result_t Init(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t openMode,
                       std::uint32_t attributes, zel::Ref<IOneDriveCommander> placeholders);

    zel::result_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
    zel::result_t Write(const void* buffer, std::uint32_t size, std::uint32_t* written) override;
    zel::result_t Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) override;
    zel::result_t GetPosition(std::uint64_t* position) override;
    zel::result_t GetSize(std::uint64_t* size) override;
    zel::result_t SetSize(std::uint64_t size) override;
    zel::result_t Flush() override;

protected:
    ~FileIoImpl();

private:
    zel::result_t HydratePlaceholder(const char16_t* path, IOneDriveCommander& placeholders);
    zel::result_t SetSizeByMoving(std::int64_t size);
    void CloseFile() noexcept;

    HANDLE file_ = INVALID_HANDLE_VALUE;
};

}  // namespace encryption::file_encryption::common
