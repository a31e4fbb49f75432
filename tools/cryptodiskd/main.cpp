// cryptodiskd: the crypto disk daemon. It loads the module, creates the
// manager and serves callers over a Unix socket, each in the identity the
// kernel reports for its end of the socket.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon.h"
#include "failure_message.h"

namespace {

using namespace cryptodisk;

struct Options {
    std::string socketPath;
    std::string stateDirectory;
    mode_t socketMode = 0666;
    bool verbose = false;
};

const char* usage =
    "Usage: cryptodiskd --socket PATH [--socket-mode OCTAL] [--state-dir DIR] [--verbose]\n"
    "\n"
    "Serves crypto disk requests of 'cryptodisk --socket PATH'. Every request runs with the identity\n"
    "of the calling process as the kernel reports it, so a caller creates, opens and deletes only\n"
    "the files that its own user may. A volume stays mounted until its owner (or root) unmounts it\n"
    "or the daemon stops (SIGTERM, SIGINT), which unmounts every volume it mounted.\n"
    "  --socket-mode  permissions of the socket file (default 0666: every local user may ask)\n"
    "  --state-dir    where the host keeps its state (the wrong-password record)\n"
    "  --verbose      trace the course of operations on standard error\n";

bool Parse(int argc, char** argv, Options& options) {
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        const bool hasValue = index + 1 < argc;
        if (option == "--socket" && hasValue) {
            options.socketPath = argv[++index];
        } else if (option == "--state-dir" && hasValue) {
            options.stateDirectory = argv[++index];
        } else if (option == "--socket-mode" && hasValue) {
            char* end = nullptr;
            const unsigned long mode = std::strtoul(argv[++index], &end, 8);
            if (*end || mode > 0777) return false;
            options.socketMode = mode_t(mode);
        } else if (option == "--verbose") {
            options.verbose = true;
        } else {
            return false;
        }
    }
    return !options.socketPath.empty();
}

void BlockTerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fputs(usage, stderr);
        return exitUsage;
    }
    BlockTerminationSignals();
    try {
        ListeningSocket listening(options.socketPath, options.socketMode);
        zel::host::HostOptions hostOptions;
        hostOptions.stateDirectory = options.stateDirectory;
        if (options.verbose) {
            hostOptions.trace.level = zel::traceLevelCourse;
            hostOptions.trace.standardError = true;
        }
        ManagerSession session(std::move(hostOptions));
        std::fprintf(stderr, "cryptodiskd: serving on %s\n", options.socketPath.c_str());
        return Daemon(session, listening).Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cryptodiskd: %s\n", error.what());
        return exitFailure;
    }
}
