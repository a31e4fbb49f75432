// cryptodiskd: the crypto disk daemon. It loads the module, creates the
// manager and serves callers over a Unix socket, each in the identity the
// kernel reports for its end of the socket.
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "allocator_retention.h"
#include "core_dumps.h"
#include "daemon.h"
#include "default_socket.h"
#include "failure_message.h"
#include "program_version.h"

namespace {

using namespace cryptodisk;

// What the command line asked for. An empty socketPath means that none was given, and
// OpenListeningSocket then fills it in.
struct Options {
    std::string socketPath;
    std::string stateDirectory;
    mode_t socketMode = 0666;
    bool verbose = false;
};

const char* description =
    "Serves crypto disk requests of 'cryptodisk' (at its default socket, or --socket PATH). Every request runs with "
    "the identity\n"
    "of the calling process as the kernel reports it, so a caller creates, opens and deletes only\n"
    "the files that its own user may. A volume stays mounted until its owner (or root) unmounts it\n"
    "or the daemon stops (SIGTERM, SIGINT), which unmounts every volume it mounted.";

// Fills `options`; answers an exit code when the program is to end at once
// (help, version, bad usage), having said why.
std::optional<int> Parse(int argc, char** argv, Options& options) {
    CLI::App app(description, "cryptodiskd");
    bool version = false;
    std::string socketMode;
    app.add_flag("--version", version, "print the version and exit");
    app.add_option("--socket", options.socketPath,
                   "the Unix socket to listen at (default " + DefaultSocketPath() +
                       "; a socket passed by the service manager is used instead)")
        ->type_name("PATH");
    app.add_option("--socket-mode", socketMode,
                   "permissions of the socket file (default 0666: every local user may ask)")
        ->type_name("OCTAL");
    app.add_option("--state-dir", options.stateDirectory, "where the host keeps its state (the wrong-password record)")
        ->type_name("DIR");
    app.add_flag("--verbose", options.verbose, "trace the course of operations on standard error");
    try {
        // Help also arrives as a ParseError. app.exit prints the fitting text and returns 0 for
        // help, which becomes exitSuccess; a real usage error becomes exitUsage.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? exitSuccess : exitUsage;
    }
    // Answered before the socket mode is examined, so --version succeeds even beside a malformed
    // mode.
    if (version) {
        std::printf("cryptodiskd %s\n", ProgramVersion());
        return exitSuccess;
    }
    if (!socketMode.empty()) {
        char* end = nullptr;
        // Read as octal with or without a leading zero: 660 and 0660 both give 0660. In 0680 the
        // parse stops at the 8, so *end is not the terminator and the text is refused; 1000 parses
        // but exceeds 0777.
        const unsigned long mode = std::strtoul(socketMode.c_str(), &end, 8);
        if (*end || mode > 0777) {
            std::fprintf(stderr, "cryptodiskd: '%s' is not a file mode (for example 0660)\n", socketMode.c_str());
            return exitUsage;
        }
        options.socketMode = mode_t(mode);
    }
    return std::nullopt;
}

// Must run before any other thread starts, since threads inherit the mask of their creator. A
// termination signal that some thread leaves unblocked could end the process by its default
// action, without the daemon's signal descriptor reporting it and without any unmounting. Ignoring
// SIGPIPE turns a write to a caller that hung up into an error return instead of the end of the
// process.
void BlockTerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// The socket the service manager passed (socket activation), or one of our
// own at --socket or the default path.
std::unique_ptr<ListeningSocket> OpenListeningSocket(Options& options) {
    // The argument 1 removes the activation variables from the environment, so child processes do
    // not take the socket for theirs.
    const int passed = sd_listen_fds(1);
    if (passed > 1) throw std::runtime_error("the service manager passed more than one socket; give it one");
    if (passed == 1) {
        // Asks for a Unix stream socket that is already listening, at whatever path. The answer is
        // 0 for a mismatch and negative for an error, hence the test for a positive one.
        if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0)
            throw std::runtime_error("the socket the service manager passed is no listening Unix stream socket");
        // From here on this text serves only the startup message in main.
        if (options.socketPath.empty()) options.socketPath = "the socket the service manager passed";
        return std::make_unique<ListeningSocket>(UniqueFd(SD_LISTEN_FDS_START));
    }
    if (options.socketPath.empty()) {
        options.socketPath = DefaultSocketPath();
        // The directory of the default socket is the daemon's own.
        const std::string directory = options.socketPath.substr(0, options.socketPath.find_last_of('/'));
        // An existing directory is fine here, because the ListeningSocket constructor examines
        // whatever stands at that name. Only the last component is created, so its parent must
        // exist.
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + directory + ": " + std::strerror(errno));
    }
    return std::make_unique<ListeningSocket>(options.socketPath, options.socketMode);
}

}  // namespace

// The order matters: signals are blocked before the session exists, core dumps are off before any
// request is served, and the socket is opened before the session, so a refused path ends the start
// early. Failures inside the try block that throw a std::exception end in one line on standard
// error and exitFailure.
int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> exitCode = Parse(argc, argv, options)) return *exitCode;
    BlockTerminationSignals();
    BoundAllocatorRetention();
    try {
        DisableCoreDumps();
        const std::unique_ptr<ListeningSocket> listening = OpenListeningSocket(options);
        zel::host::HostOptions hostOptions;
        hostOptions.stateDirectory = options.stateDirectory;
        hostOptions.privateStateDirectory = true;
        if (options.verbose) {
            hostOptions.trace.level = zel::traceLevelCourse;
            hostOptions.trace.standardError = true;
        }
        // Declared after the listening socket and therefore destroyed before it, so the socket
        // file stays in place until the session is gone.
        ManagerSession session(std::move(hostOptions));
        std::fprintf(stderr, "cryptodiskd: serving on %s\n", options.socketPath.c_str());
        // Sent once both the socket and the session are ready, so that a service manager waiting
        // for it starts dependent units no earlier. Without a service manager the call does
        // nothing.
        sd_notify(0, "READY=1");
        // The Daemon is a temporary that ends with this statement, before the session and the
        // socket it refers to. Run comes back only after the clients are joined and the unmounts
        // have been tried.
        const int exitCode = Daemon(session, *listening).Run();
        sd_notify(0, "STOPPING=1");
        return exitCode;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cryptodiskd: %s\n", error.what());
        return exitFailure;
    }
}
