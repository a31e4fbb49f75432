/*
 * Turns a file path into a socket address and opens a stream connection to it, telling failure
 * through an invalid descriptor and errno.
 */
#include "unix_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace cryptodisk {

std::optional<sockaddr_un> UnixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, so that the zeroed array keeps a
    // terminating zero; an embedded zero would cut the path short.
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

UniqueFd ConnectUnixSocket(const std::string& path) {
    const std::optional<sockaddr_un> address = UnixAddress(path);
    if (!address) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) return socket;
    int result;
    do result = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Closing the socket may change errno, so the error of connect is saved across it.
        const int error = errno;
        socket.Reset();
        errno = error;
    }
    return socket;
}

}  // namespace cryptodisk
