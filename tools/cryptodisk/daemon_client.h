// DaemonClient: carries one request to the cryptodiskd daemon and brings back
// the progress and the reply (tools/cryptodiskd/PROTOCOL.md).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "request.h"

namespace cryptodisk {

// The daemon cannot be reached or broke the protocol; a sentence.
class DaemonError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DaemonClient final {
public:
    explicit DaemonClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    // Throws DaemonError.
    Reply Execute(const Request& request, const std::function<void(const Progress&)>& progress);

private:
    void CheckDaemonIdentity(int socket) const;

    std::string socketPath_;
};

}  // namespace cryptodisk
