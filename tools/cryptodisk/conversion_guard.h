// ConversionGuard: runs the embedded conversion of an older-format disk in a
// child process, so that Ctrl-C, SIGTERM or SIGHUP can stop it at any moment
// (SIGKILL to the child) and the files it leaves (ConversionLeftovers) are
// put back in order: the temporary container removed, and an older disk that
// a driver-side service without a one-step exchange had moved aside moved
// back. The older disk stays as it was, or the conversion had finished and
// is kept.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "outcome_printer.h"

namespace cryptodisk {

class ConversionGuard final {
public:
    // `path`: the older-format disk being converted.
    ConversionGuard(std::string path, OutcomePrinter& printer);

    // Runs `convert` (which answers the exit code) in a child process with
    // the termination signals blocked, and answers its exit code, or
    // 128 + the signal when one stopped it. The caller blocks the signals.
    int Run(const std::function<int()>& convert);

private:
    int Stop(int signal);

    std::string path_;
    OutcomePrinter& printer_;
    std::set<std::string> before_;  // there before this conversion started
};

}  // namespace cryptodisk
