// The module's gateway to files, directories and volumes (interface id
// 0x8AED646A). Paths are zero-terminated UTF-16 strings in drive-letter form;
// a path with an embedded zero is refused with 0x80010109 (invalid path name)
// before the system sees it. Every operation returns a result code and never
// throws; failures of the system are its Win32 errors mapped to result codes.
// The object keeps no state besides its service references: safe for
// concurrent use by multiple threads.
#pragma once

#include <cstdint>

#include "encryption/common/disk_format_parameters.h"
#include "encryption/common/format_call_back.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::common {

struct IFileSystem : zel::IObject {
    static constexpr zel::iid_t iid = 0x8AED646A;

    // 0 for a directory that is not a reparse point, 1 for anything else.
    virtual zel::result_t IsDirectory(const zel::string16_t& path) = 0;
    // 0 for a file (not a directory, link or mount point), 1 otherwise.
    virtual zel::result_t IsFile(const zel::string16_t& path) = 0;
    // 0 when the path exists, 1 when it or its parent is missing.
    virtual zel::result_t Exists(const zel::string16_t& path) = 0;
    // *attributes gets the attribute word; unchanged on failure.
    virtual zel::result_t GetFileAttributes(const zel::string16_t& path, std::uint32_t* attributes) = 0;
    virtual zel::result_t SetFileAttributes(const zel::string16_t& path, std::uint32_t attributes) = 0;
    virtual zel::result_t CreateDirectory(const zel::string16_t& path) = 0;
    virtual zel::result_t DeleteFile(const zel::string16_t& path) = 0;
    // Removes one empty directory.
    virtual zel::result_t RemoveDirectory(const zel::string16_t& path) = 0;
    // Removes a directory tree, or a link without its target; links inside
    // the tree are removed, never followed. Reports only the final removal.
    virtual zel::result_t RemoveAll(const zel::string16_t& path) = 0;
    // Creates every missing directory along the path.
    virtual zel::result_t CreateDirectories(const zel::string16_t& path) = 0;
    // Turns `directory` (the system's temporary directory when empty) into a
    // new unique path name: directory, '\', prefix and a GUID. Nothing is created.
    virtual zel::result_t MakeTempPath(zel::ConstString16 prefix, zel::string16_t& directory) = 0;
    // Renames within one volume; never replaces the destination.
    virtual zel::result_t MoveFile(const zel::string16_t& source, const zel::string16_t& destination) = 0;
    // Byte counts: free to the caller, total, total free. Each may be null.
    virtual zel::result_t GetDiskFreeSpace(const char16_t* path, std::uint64_t* freeToCaller,
                                           std::uint64_t* total, std::uint64_t* totalFree) = 0;
    // Formats a mounted volume, reporting to `callback` on the calling thread.
    virtual zel::result_t DiskFormat(const DiskFormatParameters& request, IFormatCallBack* callback) = 0;
    // The volume's file system name in lower case ("ntfs") into `name`.
    virtual zel::result_t GetFileSystemType(const zel::string16_t& volumePath, zel::string16_t& name) = 0;
    virtual zel::result_t SetVolumeLabelW(const zel::string16_t& volumePath, const zel::string16_t& label) = 0;
    // Gives every user full access to the root of the volume's drive.
    virtual zel::result_t SetDiskFullAccess(const zel::string16_t& volumePath) = 0;

protected:
    ~IFileSystem() = default;
};

}  // namespace encryption::file_encryption::common
