/*
 * Notes which leftovers exist when constructed, then forks to run the conversion and watches the
 * child and the termination signals in turn. A signal kills the child, and Stop then sorts out the
 * files that are new and reports by what now lies at the path. The guard has to be constructed
 * before the conversion starts, or that conversion's own files would count as older ones and stay.
 */
#include "conversion_guard.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "conversion_leftovers.h"
#include "disk_kind.h"
#include "interruption.h"

namespace cryptodisk {
namespace {

namespace fs = std::filesystem;

}  // namespace

ConversionGuard::ConversionGuard(std::string path, OutcomePrinter& printer)
    : path_(std::move(path)), printer_(printer), before_(ConversionLeftovers(path_).All()) {}

int ConversionGuard::Run(const std::function<int()>& convert) {
    // Both processes flush their stdio buffers on exit, so text still buffered at the fork would
    // be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return convert();
    if (child == 0) std::exit(convert());
    const sigset_t signals = TerminationSignals();
    const timespec interval{0, 100 * 1000 * 1000};
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Waits at most 100 ms, so that the child's own end is noticed soon after it happens.
        const int signal = ::sigtimedwait(&signals, nullptr, &interval);
        if (signal <= 0) continue;
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return Stop(signal);
    }
}

int ConversionGuard::Stop(int signal) {
    const ConversionLeftovers leftovers(path_);
    std::error_code error;
    for (const std::string& file : leftovers.All()) {
        if (before_.count(file)) continue;
        const bool setAside = leftovers.IsSetAside(fs::path(file).filename().string());
        if (setAside && !fs::exists(path_, error))
            fs::rename(file, path_, error);  // the older disk, moved aside just before the exchange
        else
            fs::remove(file, error);  // the unfinished container, or the older disk after a finished exchange
    }
    // The kill may have come after the exchange, so the file itself tells which outcome to report.
    if (ProbeDisk(path_) == DiskKind::CryptoDisk) {
        printer_.Note("the conversion of " + path_ + " had finished when " + SignalName(signal) + " came");
        return printer_.Succeed("Converted " + path_ + " into the current format.", {}, {{"path", path_}});
    }
    return printer_.Fail("Stopped the conversion of " + path_ + " on " + SignalName(signal) +
                             "; the older disk is as it was and no temporary file is left",
                         128 + signal);
}

}  // namespace cryptodisk
