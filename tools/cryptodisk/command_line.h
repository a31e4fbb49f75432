// The arguments of the cryptodisk command: which request, where it runs
// (embedded or through the daemon) and where passwords come from.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "request.h"

namespace cryptodisk {

// A usage error; the message is a sentence for the user.
class UsageError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Invocation {
    Request request;
    std::string socketPath;      // empty: embedded
    std::string stateDirectory;  // embedded: where the host keeps its state
    bool passwordFromStandardInput = false;
    bool formatAfterMount = false;  // mount --format
    bool help = false;
};

// Throws UsageError. Paths come back absolute and normalised.
Invocation ParseCommandLine(const std::vector<std::string>& arguments);
// "64M", "1G", "1048576" to bytes; throws UsageError.
std::uint64_t ParseSize(const std::string& text);
const char* UsageText();

}  // namespace cryptodisk
