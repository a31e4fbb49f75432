// Unix stream sockets by path.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string>

#include "zel_platform/unique_fd.h"

namespace cryptodisk {

using zel::platform::UniqueFd;

// The address of `path`; nullopt when the path does not fit sun_path.
std::optional<sockaddr_un> UnixAddress(const std::string& path);
// A connected socket (close-on-exec), or an invalid one with errno set.
UniqueFd ConnectUnixSocket(const std::string& path);

}  // namespace cryptodisk
