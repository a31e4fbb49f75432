/*
 * Maps errno values to result codes, several of them sharing one code. Only ENOENT needs a look at
 * the disk, because it does not tell a missing file from a missing directory.
 */
#include "warden/file/errno_result.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace encryption::warden {

namespace {

bool ParentExists(const std::string& path) {
    std::error_code error;
    const auto parent = std::filesystem::path(path).parent_path();
    // A bare name such as "vault.cd" has an empty parent, meaning the current directory, and
    // counts as present. The error_code overload keeps is_directory from throwing, so a failed
    // lookup counts as missing.
    return parent.empty() || std::filesystem::is_directory(parent, error);
}

}  // namespace

zel::result_t ResultFromErrno(int error, const std::string& path) {
    switch (error) {
        // For "/a/b/c" with "/a/b" absent this gives ePathNotFound. Without a path it gives
        // eFileNotFound.
        case ENOENT: return path.empty() || ParentExists(path) ? zel::eFileNotFound : zel::ePathNotFound;
        case ENOTDIR: return zel::ePathNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return zel::eAccessDenied;
        case EEXIST:
        case ENOTEMPTY: return zel::eAlreadyExists;
        case EBUSY:
        case ETXTBSY: return zel::eSharingViolation;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return zel::eOutOfSpace;
        case ENOMEM: return zel::eOutOfMemory;
        case ENAMETOOLONG:
        case EISDIR:
        case EINVAL: return zel::eInvalidPathName;
        case EIO: return zel::eMediaError;
        case EXDEV:
        case EOPNOTSUPP: return zel::eNotSupported;
        default: return zel::ePlatformUnspecified;
    }
}

}  // namespace encryption::warden
