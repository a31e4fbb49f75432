/*
 * Chooses the daemon's socket path, silently ignoring an empty or relative CRYPTODISK_SOCKET.
 */
#include "default_socket.h"

#include <cstdlib>

namespace cryptodisk {

std::string DefaultSocketPath() {
    if (const char* configured = std::getenv("CRYPTODISK_SOCKET"); configured && configured[0] == '/')
        return configured;
    return defaultSocketPath;
}

}  // namespace cryptodisk
