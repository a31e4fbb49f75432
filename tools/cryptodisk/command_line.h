// The arguments of the cryptodisk command: which request, where it runs
// (embedded or through the daemon), where passwords come from and how the
// outcome is told (sentences or JSON).
#pragma once

#include <cstdint>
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
    std::string socketPath;      // the daemon's; empty: the default (the daemon when it answers, else embedded)
    bool embedded = false;       // --embedded: never the daemon
    std::string stateDirectory;  // embedded: where the host keeps its state
    bool passwordFromStandardInput = false;
    bool formatAfterMount = false;  // mount --format
    bool json = false;              // one JSON object on standard output
    bool verbose = false;           // failures carry the numeric result
    bool sparse = false;            // create: a size above the free space is meant
    unsigned tries = 3;             // password attempts at a terminal
    // Help or version text: printed on standard output instead of running a
    // command.
    std::string text;
};

// Throws UsageError. Paths come back absolute and normalised.
Invocation ParseCommandLine(const std::vector<std::string>& arguments);
// Whether the arguments ask for JSON output, also when they do not parse.
bool AsksForJson(const std::vector<std::string>& arguments);
// "64M", "1G", "1048576" to bytes; throws UsageError.
std::uint64_t ParseSize(const std::string& text);
// The word of the command line for a command: "settings" for both settings
// commands, "info" for both queries.
const char* CommandWord(Command command);
// The global help.
std::string UsageText();

}  // namespace cryptodisk
