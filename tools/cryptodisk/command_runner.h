// CommandRunner: asks for the passwords a command needs, hands the request to
// where it runs (this process or the daemon), and tells the user the outcome
// in a sentence; its Run answers the exit code.
#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_line.h"
#include "outcome_printer.h"
#include "request.h"

namespace cryptodisk {

class CommandRunner final {
public:
    using Executor = std::function<Reply(const Request&, const std::function<void(const Progress&)>&)>;

    // `embedded`: the volume of a mount lives only as long as this process.
    CommandRunner(Invocation& invocation, Executor executor, bool embedded);

    int Run();

private:
    Reply Execute(const Request& request);
    Reply ExecuteWithTries(Request& request);
    Reply Unmount();
    int UnmountUnformatted(int signal, const Reply& formatted);
    int Fail(const Reply& reply, const Request& request);
    int Succeed(const Reply& reply);
    int SucceedInfo(const Reply& reply, std::vector<std::string>& lines, nlohmann::json& fields);
    std::string LetterOwner(char16_t letter);
    static nlohmann::json PathField(const Request& request);
    int MountAndFormat();
    int UnmountHereOrElsewhere();
    int StayMountedUntilSignal();
    Reply ExecuteCancellable(const Request& request);
    void CancelOnSignal(const Request& request, const std::atomic<bool>& finished);
    void CancelConversion(const Request& cancel, const std::atomic<bool>& finished, int signal);
    int InterruptedOutcome(const Reply& reply, int signal);

    Invocation& invocation_;
    Executor executor_;
    bool embedded_;
    OutcomePrinter printer_;
    std::atomic<int> interruption_{0};  // the signal that cancelled a format or a conversion
};

// Asks for the passwords of the invocation's command; throws
// std::runtime_error with a sentence.
void CollectPasswords(Invocation& invocation);
// Blocks the signals that end a foreground mount or cancel a format, so
// that every thread started afterwards leaves them to the runner.
void BlockTerminationSignals();
// Whether the invocation's work listens for those signals itself.
bool HandlesTerminationSignals(const Invocation& invocation);

}  // namespace cryptodisk
