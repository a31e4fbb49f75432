// Where the cryptodiskd daemon listens unless told otherwise: the socket that
// its service unit opens, and that the command line tries first.
#pragma once

namespace cryptodisk {

inline constexpr const char* defaultSocketDirectory = "/run/cryptodisk";
inline constexpr const char* defaultSocketPath = "/run/cryptodisk/cryptodiskd.sock";

}  // namespace cryptodisk
