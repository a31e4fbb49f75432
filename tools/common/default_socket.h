// Where the cryptodiskd daemon listens unless told otherwise, and where the
// command line looks for it first.
#pragma once

#include <string>

namespace cryptodisk {

// $CRYPTODISK_SOCKET when it is an absolute path (tests point every program
// at a socket of their own), else /run/cryptodisk/cryptodiskd.sock.
std::string DefaultSocketPath();

}  // namespace cryptodisk
