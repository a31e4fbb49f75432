// Windows refuses to delete or rename a file that its holder opened without
// sharing; here a holder is an open file with an exclusive open-file-
// description lock on the whole file (a crypto disk's container while a
// process of this machine mounts or changes it). A SharingLock is a shared
// lock of that kind, taken for the length of a delete or a rename, so that no
// holder can start in between.
#pragma once

#include <string>

#include "zel_platform/unique_fd.h"

namespace zel::platform::files {

class SharingLock final {
public:
    SharingLock() = default;
    SharingLock(const SharingLock&) = delete;
    SharingLock& operator=(const SharingLock&) = delete;
    // Unlocks before the file is closed: a child that another thread spawns
    // holds a copy of the descriptor, and with it the lock, until it executes.
    ~SharingLock();

    // False, with ERROR_SHARING_VIOLATION, while a holder has the regular file
    // at `path`. A path that is no regular file, or one the caller may not
    // open, is not checked (the delete or rename itself reports on it).
    bool Take(const std::string& path);

private:
    UniqueFd file_;
};

}  // namespace zel::platform::files
