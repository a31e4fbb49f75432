/*
 * Runs a chain of checks from existence to emptiness and answers with the sentence of the first
 * that fails, so each check may rely on those before it.
 */
#include "mount_point_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace cryptodisk {

std::optional<std::string> MountPointProblem(const std::string& directory) {
    const std::string subject = "The mount point " + directory;
    struct stat status {};
    // lstat looks at a link itself; stat would follow it and the next check could never see one.
    if (::lstat(directory.c_str(), &status) != 0) return subject + " does not exist";
    if (S_ISLNK(status.st_mode)) return subject + " is a symbolic link; name the directory itself";
    if (!S_ISDIR(status.st_mode)) return subject + " is not a directory";
    if (::geteuid() != 0 && status.st_uid != ::geteuid()) return subject + " does not belong to you";
    // A directory on another device than its parent is the root of a mounted file system.
    struct stat parent {};
    const std::string above = std::filesystem::path(directory).parent_path().string();
    if (::stat(above.c_str(), &parent) == 0 && parent.st_dev != status.st_dev)
        return subject + " has a file system mounted on it already";
    // On an error is_empty answers false, so `error` decides which sentence is told.
    std::error_code error;
    if (!std::filesystem::is_empty(directory, error) || error)
        return subject + (error ? " cannot be read" : " is not empty");
    return std::nullopt;
}

}  // namespace cryptodisk
