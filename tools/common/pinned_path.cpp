/*
 * Splits a path into its directory and last name, opens the directory and builds a path through
 * the descriptor. The output object is changed only on success.
 */
#include "pinned_path.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

namespace cryptodisk {
namespace {

zel::result_t ResultOfErrno(int error) {
    if (error == ENOENT) return zel::eFileNotFound;
    if (error == ENOTDIR) return zel::ePathNotFound;
    if (error == ENOMEM) return zel::eOutOfMemory;
    return zel::eAccessDenied;
}

}  // namespace

zel::result_t PinnedPath::Pin(const std::string& path, PinnedPath* pinned) {
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    const std::string name = normal.filename().string();
    // A trailing slash leaves no last name, so "/a/b/" is refused, as are "/" and "/a/..", which
    // normalizes to "/".
    if (!normal.is_absolute() || name.empty() || name == "." || name == "..") return zel::eInvalidPathName;
    // O_PATH gives a handle for lookups without opening the directory for reading.
    zel::platform::UniqueFd directory(
        ::open(normal.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.Valid()) return ResultOfErrno(errno);
    pinned->path_ = "/proc/self/fd/" + std::to_string(directory.Get()) + "/" + name;
    pinned->name_ = name;
    pinned->directory_ = std::move(directory);
    return zel::sOk;
}

}  // namespace cryptodisk
