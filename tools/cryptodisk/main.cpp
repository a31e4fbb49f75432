// cryptodisk: create, mount, unmount, format, re-key, rename, inspect,
// convert and delete crypto disks.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "command_runner.h"
#include "conversion_guard.h"
#include "daemon_client.h"
#include "failure_message.h"
#include "interruption.h"
#include "manager_session.h"
#include "outcome_printer.h"
#include "volume_size.h"

namespace {

using namespace cryptodisk;

int RunEmbeddedHere(Invocation& invocation) {
    zel::host::HostOptions options;
    options.stateDirectory = invocation.stateDirectory;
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Invocation invocation;
    try {
        invocation = ParseCommandLine(arguments);
    } catch (const UsageError& error) {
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
    if (HandlesTerminationSignals(invocation)) BlockTerminationSignals();
    if (invocation.request.command == Command::Create && !invocation.sparse) {
        if (const std::optional<FailureMessage> refusal = CheckFreeSpace(invocation.request.path, invocation.request.size))
            return printer.Fail(refusal->sentence, refusal->exitCode);
    }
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
