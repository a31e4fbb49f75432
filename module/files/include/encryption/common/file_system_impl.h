// The file system service: thin wrappers over the system's file, directory
// and volume calls, plus the recursive removal, the directory creation, the
// temporary name and the file system query.
#pragma once

#include "encryption/common/file_system.h"
#include "frame/object.h"
#include "zel/volume_list.h"
#include "zel/volume_path_resolver.h"

namespace encryption::file_encryption::common {

class FileSystemImpl : public IFileSystem, public zel::TracerProvider, public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<IFileSystem>;

    explicit FileSystemImpl(zel::IServiceLocator* locator);
    // Takes the optional volume services; always succeeds.
    zel::result_t FinalConstruct();

    zel::result_t IsDirectory(const zel::string16_t& path) override;
    zel::result_t IsFile(const zel::string16_t& path) override;
    zel::result_t Exists(const zel::string16_t& path) override;
    zel::result_t GetFileAttributes(const zel::string16_t& path, std::uint32_t* attributes) override;
    zel::result_t SetFileAttributes(const zel::string16_t& path, std::uint32_t attributes) override;
    zel::result_t CreateDirectory(const zel::string16_t& path) override;
    zel::result_t DeleteFile(const zel::string16_t& path) override;
    zel::result_t RemoveDirectory(const zel::string16_t& path) override;
    zel::result_t RemoveAll(const zel::string16_t& path) override;
    zel::result_t CreateDirectories(const zel::string16_t& path) override;
    zel::result_t MakeTempPath(zel::ConstString16 prefix, zel::string16_t& directory) override;
    zel::result_t MoveFile(const zel::string16_t& source, const zel::string16_t& destination) override;
    zel::result_t GetDiskFreeSpace(const char16_t* path, std::uint64_t* freeToCaller, std::uint64_t* total,
                                   std::uint64_t* totalFree) override;
    zel::result_t DiskFormat(const DiskFormatParameters& request, IFormatCallBack* callback) override;
    zel::result_t GetFileSystemType(const zel::string16_t& volumePath, zel::string16_t& name) override;
    zel::result_t SetVolumeLabelW(const zel::string16_t& volumePath, const zel::string16_t& label) override;
    zel::result_t SetDiskFullAccess(const zel::string16_t& volumePath) override;

protected:
    ~FileSystemImpl() = default;

private:
    // The attribute word of a path, through the one-entry search unless it is a root.
    zel::result_t EntryAttributes(const zel::string16_t& path, std::uint32_t& attributes, std::uint32_t& tag);
    zel::result_t FileSystemTypeFromServices(const zel::string16_t& volumePath, zel::string16_t& name);

    zel::Ref<zel::IVolumeList> volumeList_;
    zel::Ref<zel::IVolumePathResolver> volumePathResolver_;
};

}  // namespace encryption::file_encryption::common
