// Where the cryptodiskd daemon listens unless told otherwise: the socket that
// its service unit opens, and that the command line tries first.
#pragma once

#include <string>

namespace cryptodisk {

inline constexpr const char* defaultSocketDirectory = "/run/cryptodisk";
inline constexpr const char* defaultSocketPath = "/run/cryptodisk/cryptodiskd.sock";

// $CRYPTODISK_SOCKET when it is an absolute path (tests point every program
// at a socket of their own, never the machine's daemon), else defaultSocketPath.
std::string DefaultSocketPath();

}  // namespace cryptodisk
