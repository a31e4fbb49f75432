// cryptodisk: create, mount, unmount, format, re-key, rename, inspect,
// convert and delete crypto disks.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "command_runner.h"
#include "conversion_guard.h"
#include "conversion_leftovers.h"
#include "daemon_client.h"
#include "default_socket.h"
#include "failure_message.h"
#include "interruption.h"
#include "manager_session.h"
#include "mount_listing.h"
#include "mounted_disk_table.h"
#include "outcome_printer.h"
#include "remote_unmount.h"
#include "unix_socket.h"
#include "volume_size.h"

namespace {

using namespace cryptodisk;

// Runs the command in this process. The runner never sees the session: it gets a callable that
// hands each request to the session's executor, and RunThroughDaemon gives it the same shape of
// callable over a socket. The last argument tells the two apart, true here and false there.
int RunEmbeddedHere(Invocation& invocation) {
    zel::host::HostOptions options;
    options.stateDirectory = invocation.stateDirectory;
    // The callable below holds this session by reference, so the session has to be declared before
    // the runner and outlive Run().
    ManagerSession session(std::move(options));
    CommandRunner runner(
        invocation,
        [&](const Request& request, const std::function<void(const Progress&)>& progress) {
            return session.Executor().Execute(request, progress);
        },
        true);
    return runner.Run();
}

// A conversion runs where a signal can stop it at any moment.
int RunEmbedded(Invocation& invocation, OutcomePrinter& printer) {
    if (invocation.request.command != Command::Convert) return RunEmbeddedHere(invocation);
    ConversionGuard guard(invocation.request.path, printer);
    return guard.Run([&] { return RunEmbeddedHere(invocation); });
}

int RunThroughDaemon(Invocation& invocation) {
    DaemonClient client(invocation.socketPath);
    CommandRunner runner(
        invocation,
        [&](const Request& request, const std::function<void(const Progress&)>& progress) {
            return client.Execute(request, progress);
        },
        false);
    return runner.Run();
}

// The daemon's socket when the command goes to the daemon: the one named,
// else the default one when a daemon answers there; empty for embedded.
std::string DaemonSocket(const Invocation& invocation) {
    // A named socket wins even when --embedded is given too; --embedded alone answers the empty
    // path. With neither, the default path is tried, and the connection made for the trial is
    // dropped at once: only the path is handed on, and DaemonClient is given it later.
    if (!invocation.socketPath.empty() || invocation.embedded) return invocation.socketPath;
    const std::string path = DefaultSocketPath();
    return ConnectUnixSocket(path).Valid() ? path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Invocation invocation;
    try {
        invocation = ParseCommandLine(arguments);
    } catch (const UsageError& error) {
        // Parsing threw, so `invocation` holds nothing usable. Whether to answer in JSON is
        // therefore read from the raw arguments, and the command word stays empty, which the JSON
        // object shows as null.
        OutcomePrinter printer(AsksForJson(arguments), false, "");
        const int exitCode = printer.Fail(error.what(), exitUsage);
        if (!printer.Json()) std::fputs("Try 'cryptodisk --help'.\n", stderr);
        return exitCode;
    }
    if (!invocation.text.empty()) {
        std::fputs(invocation.text.c_str(), stdout);
        return exitSuccess;
    }
    OutcomePrinter printer(invocation.json, invocation.verbose, CommandWord(invocation.request.command));
    // Answered before a socket is chosen, since the listing comes from the mount table and needs
    // no daemon.
    if (invocation.request.command == Command::List) return ListMountedDisks(printer);
    if (invocation.request.command == Command::Info) {
        // Notes go to standard error, so with --json the standard output still carries a single
        // object.
        for (const std::string& advice : ConversionLeftovers(invocation.request.path).Advice()) printer.Note(advice);
    }
    // From here on an empty socketPath means that the command runs embedded; the tests below and
    // the final choice of runner rely on it.
    invocation.socketPath = DaemonSocket(invocation);
    // Refused before any password is asked for, so nobody types one for a mount that cannot
    // happen.
    if (invocation.socketPath.empty() && invocation.request.command == Command::Mount && ::geteuid() != 0)
        return printer.Fail("Mounting needs the cryptodiskd daemon, and none answers at " + DefaultSocketPath() +
                                " (start it, or name its socket with --socket PATH); only root may mount "
                                "with --embedded",
                            exitDaemon);
    // A new embedded process has mounted nothing: an unmount is for another one.
    if (invocation.socketPath.empty() && invocation.request.command == Command::Unmount) {
        // A path that is not in the mount table falls through to the ordinary runner, which then
        // reports on it.
        if (const auto listed = MountedDiskTable::Read().Find(invocation.request.path))
            return UnmountAndTell(*listed, invocation.request.path, printer);
    }
    // Threads inherit the signal mask of the thread that creates them, so this comes before the
    // session or the client exists.
    if (HandlesTerminationSignals(invocation)) BlockTerminationSignals();
    if (invocation.request.command == Command::Create && !invocation.sparse) {
        if (const std::optional<FailureMessage> refusal =
                CheckFreeSpace(invocation.request.path, invocation.request.size))
            return printer.Fail(refusal->sentence, refusal->exitCode);
    }
    // The specific handlers stand before std::exception, so that an interruption and a daemon
    // failure keep their own exit codes instead of ending as exitFailure.
    try {
        CollectPasswords(invocation);
        return invocation.socketPath.empty() ? RunEmbedded(invocation, printer) : RunThroughDaemon(invocation);
    } catch (const Interrupted& interruption) {
        return printer.Fail(std::string(interruption.what()) + "; nothing was done", interruption.ExitCode());
    } catch (const DaemonError& error) {
        return printer.Fail(error.what(), exitDaemon);
    } catch (const std::exception& error) {
        return printer.Fail(error.what(), exitFailure);
    }
}
