// The file operations the container code needs, behind one seam so that tests
// can fail or cut short any write.
#pragma once

#include <memory>
#include <string>

#include "warden/file/file.h"
#include "zel/result.h"

namespace encryption::warden {

class FileSystem {
public:
    virtual ~FileSystem() = default;
    FileSystem() = default;
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // Opens an existing file for reading and writing. eFileNotFound,
    // ePathNotFound, eAccessDenied.
    virtual zel::result_t Open(const std::string& path, std::unique_ptr<File>* file) = 0;
    // Creates a new file, its directory entry durable; eAlreadyExists when the
    // path exists.
    virtual zel::result_t CreateNew(const std::string& path, std::unique_ptr<File>* file) = 0;
    // Renames without ever replacing (eAlreadyExists when `to` exists); the
    // new name is durable when it succeeds.
    virtual zel::result_t Rename(const std::string& from, const std::string& to) = 0;
    // Renames over the regular file or symbolic link at `to` in one step, so
    // that `to` names what it named or `from`, never nothing (a link is
    // replaced itself, never followed); the new name is durable when it
    // succeeds. eFileNotFound when `to` is neither, eSharingViolation while a
    // process holds `to` with an exclusive lock (a container mounted or
    // changed).
    virtual zel::result_t Replace(const std::string& from, const std::string& to) = 0;
    virtual zel::result_t Remove(const std::string& path) = 0;
    // The identity of the file at `path` now.
    virtual zel::result_t GetIdentity(const std::string& path, FileIdentity* identity) = 0;
    // The canonical form of an existing file's path (links resolved).
    virtual zel::result_t Canonical(const std::string& path, std::string* canonical) = 0;
};

}  // namespace encryption::warden
