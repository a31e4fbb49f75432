// A path whose directory is held open: "/proc/self/fd/N/NAME" reaches the
// directory that the original path led to when it was pinned, for as long as
// the PinnedPath lives, whatever becomes of the names on the way to it. A
// check made through it and the work that follows see the same directory,
// so a caller who swaps a directory of the path for a link in between cannot
// send the work elsewhere. The last name is looked up afresh on each use.
#pragma once

#include <string>

#include "zel/result.h"
#include "zel_platform/unique_fd.h"

namespace cryptodisk {

class PinnedPath final {
public:
    // Opens the directory of `path` (absolute, "." and ".." taken by name)
    // with the rights of the calling thread. eInvalidPathName for a path
    // without a last name; the open's failure otherwise.
    static zel::result_t Pin(const std::string& path, PinnedPath* pinned);

    const std::string& Path() const { return path_; }
    int Directory() const { return directory_.Get(); }
    const std::string& Name() const { return name_; }

private:
    zel::platform::UniqueFd directory_;
    std::string name_;
    std::string path_;
};

}  // namespace cryptodisk
