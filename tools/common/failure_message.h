// Result codes turned into sentences a user understands, and the exit code of
// the command line for each.
#pragma once

#include <string>

#include "request.h"

namespace cryptodisk {

enum ExitCode : int {
    exitSuccess = 0,
    exitFailure = 1,
    exitUsage = 2,
    exitWrongPassword = 3,
    exitLocked = 4,
    exitNotFound = 5,  // no such file, not a crypto disk, nothing at that letter
    exitState = 6,     // already mounted, not mounted, busy, already exists
    exitAccessDenied = 7,
    exitNotAvailable = 8,  // this build cannot do it yet
    exitDaemon = 9,        // the daemon cannot be reached or spoke nonsense
};

struct FailureMessage {
    std::string sentence;  // "Wrong password for /home/ann/vault.cd"
    std::string detail;    // "0xaf160002"
    int exitCode = exitFailure;
};

// `subject` names the thing: a path, or a drive letter as "M:".
FailureMessage DescribeFailure(zel::result_t result, Command command, const std::string& subject);
// The code in hexadecimal, with its text when it has one: "0x80010102 File not found".
std::string ResultDetail(zel::result_t result);

}  // namespace cryptodisk
