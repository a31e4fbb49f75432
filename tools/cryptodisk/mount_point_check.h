// The command line's own look at a mount point the user names, before any
// work starts, so that a bad one gets a sentence that says what is wrong. The
// warden checks again, with the user's identity, when it mounts.
#pragma once

#include <optional>
#include <string>

namespace cryptodisk {

// What is wrong with `directory` as the mount point of a volume of the
// calling user, or nullopt when it is an empty directory of theirs (root may
// name any empty directory) on which nothing is mounted.
std::optional<std::string> MountPointProblem(const std::string& directory);

}  // namespace cryptodisk
