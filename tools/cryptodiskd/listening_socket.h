// ListeningSocket: the daemon's Unix socket at a path.
//
// Opening refuses a directory that any user may write unless it has the
// sticky bit (others could replace the socket), never follows or removes a
// symbolic link or a file of another kind or owner at the path, and removes a
// stale socket of its own owner only after a connection attempt shows that
// nobody serves it. The socket file is created with `mode` at once (the
// process umask is set for the bind). Closing removes the file if it is still
// the one this socket created.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "zel_platform/unique_fd.h"

namespace cryptodisk {

using zel::platform::UniqueFd;

class ListeningSocket final {
public:
    // Throws std::runtime_error with a sentence.
    ListeningSocket(const std::string& path, mode_t mode);
    // A listening socket that the service manager created and passed on
    // (socket activation): it is taken as it is and its file left in place.
    explicit ListeningSocket(UniqueFd inherited);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int Fd() const { return socket_.Get(); }
    // A connected client, or an invalid descriptor (errno set).
    UniqueFd Accept();

private:
    void CheckDirectory() const;
    void RemoveStaleSocket() const;

    std::string path_;
    UniqueFd socket_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace cryptodisk
