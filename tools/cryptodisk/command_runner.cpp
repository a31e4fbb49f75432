/*
 * Carries out one parsed command: it asks for passwords, sends the request to an executor, and
 * turns the reply into sentences or JSON and an exit code. Mounting and unmounting have flows of
 * their own; the other commands go through ExecuteWithTries and end in Succeed, Fail or
 * InterruptedOutcome. Formatting, and converting through the daemon, run beside a watcher thread
 * that stores a termination signal in interruption_ and sends a cancel request. The signals must
 * be blocked beforehand, because the watcher and an embedded mount collect them by waiting for
 * them.
 */
#include "command_runner.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "conversion_leftovers.h"
#include "encryption/crypto_disk/result_codes.h"
#include "failure_report.h"
#include "interruption.h"
#include "mounted_disk_table.h"
#include "password_prompt.h"
#include "progress_display.h"
#include "remote_unmount.h"
#include "volume_size.h"

namespace cryptodisk {
namespace {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

// How long a conversion through the daemon may take to end after a signal
// asked to cancel it.
constexpr std::chrono::seconds conversionCancelTime{30};

// Two hex digits per byte, with a dash before bytes 4, 6, 8 and 10. A 16-byte id is thus grouped
// 8-4-4-4-12: bytes 01 23 45 67 89 ab begin "01234567-89ab-".
std::string Identifier(const crypto_disk::DiskId& id) {
    std::string text;
    char digits[3];
    for (std::size_t index = 0; index < id.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02x", id[index]);
        text += digits;
    }
    return text;
}

std::string LastLetter(const CryptoDiskSettings& settings) {
    return settings.lastMountDiskLetter ? LetterText(*settings.lastMountDiskLetter) : "none";
}

// Fills the text lines and the JSON from the same settings. A missing last letter is the word
// "none" in the text but null in the JSON, so a script need not compare words.
void AddSettings(const CryptoDiskSettings& settings, std::vector<std::string>& lines, nlohmann::json& fields) {
    lines.push_back("  id:                   " + Identifier(settings.id));
    lines.push_back(std::string("  automatic activation: ") + (settings.autoActivation ? "on" : "off"));
    lines.push_back("  last drive letter:    " + LastLetter(settings));
    fields["settings"] = {{"id", Identifier(settings.id)},
                          {"auto_activation", settings.autoActivation},
                          {"last_letter", settings.lastMountDiskLetter
                                              ? nlohmann::json(LetterText(*settings.lastMountDiskLetter))
                                              : nlohmann::json()}};
}

// A clause without a capital or a full stop, since callers put it after a semicolon inside their
// own sentence. An empty root means that no file system is mounted.
std::string WhereFilesAre(const Reply& reply) {
    if (reply.root.empty()) return "it holds no mounted file system (format it with 'cryptodisk format')";
    return "its files are in " + reply.root;
}

// The volume of a reply: where it is mounted and what backs it.
void AddVolume(const Reply& reply, std::vector<std::string>& lines, nlohmann::json& fields) {
    // The text leaves out an unknown device, while the three JSON fields below are set in each
    // case, with null for what is not known (a letter of 0, an empty root or device).
    if (!reply.device.empty()) lines.push_back("  block device:         " + reply.device);
    fields["letter"] = reply.letter ? nlohmann::json(LetterText(reply.letter)) : nlohmann::json();
    fields["root"] = reply.root.empty() ? nlohmann::json() : nlohmann::json(reply.root);
    fields["device"] = reply.device.empty() ? nlohmann::json() : nlohmann::json(reply.device);
}

}  // namespace

// The mask belongs to the calling thread and is inherited by threads it starts later. This has to
// run before other threads exist: a thread that leaves the signals unblocked could receive one,
// and its default action would end the process before any cancel or unmount.
void BlockTerminationSignals() {
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Embedded is judged here by an empty socketPath, not by the embedded flag, so the choice of the
// daemon must already show in the path. A plain mount through the daemon is left out, as the
// command does not stay to unmount it.
bool HandlesTerminationSignals(const Invocation& invocation) {
    const Command command = invocation.request.command;
    const bool embedded = invocation.socketPath.empty();
    return command == Command::Format || command == Command::Convert ||
           (command == Command::Mount && (embedded || invocation.formatAfterMount));
}

void CollectPasswords(Invocation& invocation) {
    Request& request = invocation.request;
    const bool needsOne =
        request.command == Command::Mount || request.command == Command::Delete || request.command == Command::Convert;
    const bool needsNew = request.command == Command::Create || request.command == Command::ChangePassword;
    if (!needsOne && !needsNew) return;
    // One prompt object serves both questions of a password change, so with passwords from
    // standard input the current one is read before the new one. Commands that need no password
    // have returned above and never touch the input.
    PasswordPrompt prompt(invocation.passwordFromStandardInput);
    if (request.command == Command::Create) {
        request.password = prompt.AskNew("New password for " + request.path + ": ");
    } else if (request.command == Command::ChangePassword) {
        request.password = prompt.Ask("Current password for " + request.path + ": ");
        request.newPassword = prompt.AskNew("New password: ");
    } else {
        request.password = prompt.Ask("Password for " + request.path + ": ");
    }
}

// embedded is given apart from the invocation. It decides whether a conversion gets the watcher
// thread and whether a successful mount waits for a signal, and it is handed to the failure
// reports.
CommandRunner::CommandRunner(Invocation& invocation, Executor executor, bool embedded)
    : invocation_(invocation),
      executor_(std::move(executor)),
      embedded_(embedded),
      printer_(invocation.json, invocation.verbose, CommandWord(invocation.request.command)) {}

Reply CommandRunner::Execute(const Request& request) {
    if (request.command == Command::Format || (request.command == Command::Convert && !embedded_))
        return ExecuteCancellable(request);
    // Other requests run on the calling thread without a watcher. A disk whose size cannot be
    // found gives the display a total of 0.
    ProgressDisplay display(DiskSizeOf(request.path).value_or(0));
    return executor_(request, [&](const Progress& progress) { display.Show(progress); });
}

// A wrong password typed at a terminal is asked for again, up to --tries
// attempts in all.
Reply CommandRunner::ExecuteWithTries(Request& request) {
    // With tries at 3, a first wrong password prints "attempt 2 of 3" and the third one is
    // returned as the failure. The test comes after the attempt, so even tries at 0 sends the
    // request once. Passwords from standard input are not asked for again, and a signal already
    // taken ends the loop.
    for (unsigned attempt = 1;; ++attempt) {
        Reply reply = Execute(request);
        if (reply.result != crypto_disk::eWrongPassword || invocation_.passwordFromStandardInput ||
            attempt >= invocation_.tries || interruption_.load())
            return reply;
        printer_.Note("wrong password for " + request.path + "; try again (attempt " + std::to_string(attempt + 1) +
                      " of " + std::to_string(invocation_.tries) + ")");
        PasswordPrompt prompt(false);
        const char* question = request.command == Command::ChangePassword ? "Current password for " : "Password for ";
        // The request is changed in place, so the next round sends the new answer. In a password
        // change the new password already given is kept and just the current one is asked for
        // again.
        request.password = prompt.Ask(question + request.path + ": ");
    }
}

// Formats, or converts through the daemon; a termination signal meanwhile
// cancels the operation, and its own outcome (cancelled, or done if it was
// too late) is the answer.
Reply CommandRunner::ExecuteCancellable(const Request& request) {
    // Shared by both threads, and the watcher holds it and the request by reference. The watcher
    // is therefore joined on each way out before these locals go.
    std::atomic<bool> finished{false};
    std::thread watcher([&] { CancelOnSignal(request, finished); });
    Reply reply;
    {
        ProgressDisplay display(DiskSizeOf(request.path).value_or(0));
        try {
            reply = executor_(request, [&](const Progress& progress) { display.Show(progress); });
        } catch (...) {
            // An exception from the executor must not skip the join: destroying a thread that is
            // still joinable calls std::terminate, and the error would never be reported.
            finished.store(true);
            watcher.join();
            throw;
        }
    }
    finished.store(true);
    watcher.join();
    return reply;
}

// Runs on the watcher thread. It calls the executor while the other thread is still inside its own
// call, so the executor has to allow two calls at once.
void CommandRunner::CancelOnSignal(const Request& request, const std::atomic<bool>& finished) {
    const sigset_t signals = TerminationSignals();
    // The wait gives up after 200 ms and returns -1, which leads back to the check of finished.
    // Without the time limit the join would hang whenever no signal came; with it, the join waits
    // about 200 ms at most.
    const timespec interval{0, 200 * 1000 * 1000};
    int signal = -1;
    while (signal < 0) {
        if (finished.load()) return;
        signal = sigtimedwait(&signals, nullptr, &interval);
    }
    // Stored before the cancel is sent, so that the thread waiting for the operation finds the
    // signal when the cancelled call returns and reports an interruption instead of a plain
    // failure.
    interruption_.store(signal);
    const bool converting = request.command == Command::Convert;
    std::fprintf(stderr, "\ncryptodisk: cancelling the %s of %s\n", converting ? "conversion" : "formatting",
                 request.path.c_str());
    Request cancel;
    cancel.command = converting ? Command::CancelConvert : Command::CancelFormat;
    cancel.path = request.path;
    if (converting) return CancelConversion(cancel, finished, signal);
    // An exception that left the thread's function would end the process, so a failed cancel is
    // just told. The format then goes on and its own answer is awaited.
    try {
        executor_(cancel, {});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cryptodisk: %s\n", error.what());
    }
}

// The daemon answers a cancel once the conversion has ended, and the
// conversion's own answer follows at once. A conversion that has not begun
// yet (its password is still being checked) is asked again until it runs or
// ends. Should neither come in time, the command ends and says that the
// conversion goes on in the daemon.
void CommandRunner::CancelConversion(const Request& cancel, const std::atomic<bool>& finished, int signal) {
    using Clock = std::chrono::steady_clock;
    // Waits in steps of 50 ms until the conversion has finished or the time is reached. The last
    // load also catches a finish during the final step.
    const auto finishedBy = [&](Clock::time_point until) {
        while (!finished.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return finished.load();
    };
    // One deadline for all rounds: the time spent asking again is taken from the same 30 seconds,
    // not added to them.
    const Clock::time_point deadline = Clock::now() + conversionCancelTime;
    std::string refusal;
    while (refusal.empty() && !finished.load() && Clock::now() < deadline) {
        zel::result_t answer = zel::eUnexpected;
        try {
            answer = executor_(cancel, {}).result;
        } catch (const std::exception& error) {
            refusal = error.what();
            break;
        }
        // The cancel was accepted. The rest of the time goes to waiting for the other thread to
        // receive the conversion's own answer.
        if (answer == zel::sOk) {
            finishedBy(deadline);
            break;
        }
        // Not converting yet, or the files being exchanged at the very end.
        if (answer == crypto_disk::eNotConverting || answer == zel::eFileNotFound)
            finishedBy(Clock::now() + std::chrono::milliseconds(100));
        else
            refusal = DescribeFailure(answer, cancel.command, cancel.path).sentence;
    }
    // A cancel can also be refused because the conversion is just ending by itself. One more
    // second lets its answer arrive, and that answer is then reported instead of the refusal.
    if (!refusal.empty() && finishedBy(Clock::now() + std::chrono::seconds(1))) return;
    if (finished.load()) return;
    const std::string why = refusal.empty() ? "the daemon did not end it in time" : refusal;
    printer_.Fail("Could not stop the conversion of " + cancel.path + " on " + SignalName(signal) + " (" + why +
                      "); it goes on in the daemon",
                  128 + signal);
    // The other thread is still inside the executor, so it cannot be joined, and a normal exit
    // would destroy objects it may be using. _Exit skips that clean-up and need not write out
    // buffered output, hence the flush first. The code is 128 plus the signal, 130 for SIGINT (2).
    std::fflush(nullptr);
    std::_Exit(128 + signal);
}

int CommandRunner::Run() {
    if (invocation_.request.command == Command::Mount) return MountAndFormat();
    if (invocation_.request.command == Command::Unmount) return UnmountHereOrElsewhere();
    const Reply reply = ExecuteWithTries(invocation_.request);
    // Tested before the result, because a cancelled operation also comes back as a failure and
    // would otherwise be told as an ordinary one.
    if (const int signal = interruption_.load()) return InterruptedOutcome(reply, signal);
    if (zel::Failed(reply.result)) return Fail(reply, invocation_.request);
    return Succeed(reply);
}

// The answer of a format or a conversion that a signal asked to cancel.
int CommandRunner::InterruptedOutcome(const Reply& reply, int signal) {
    const std::string& path = invocation_.request.path;
    if (invocation_.request.command == Command::Format)
        return printer_.Fail("Cancelled the formatting of " + path + " on " + SignalName(signal) +
                                 "; the volume stays mounted",
                             128 + signal);
    if (reply.result == zel::eOperationCancelled)
        return printer_.Fail({"Stopped the conversion of " + path + " on " + SignalName(signal) +
                                  "; the older disk is as it was and no temporary file is left",
                              ResultDetail(reply.result), 128 + signal},
                             reply.result, {{"path", path}});
    if (zel::Failed(reply.result)) return Fail(reply, invocation_.request);
    // The conversion won the race against the cancel. The new file is in place, so the command
    // reports success and does not use 128 plus the signal.
    printer_.Note("the conversion of " + path + " had finished when " + SignalName(signal) + " came");
    return Succeed(reply);
}

int CommandRunner::Fail(const Reply& reply, const Request& request) {
    // The callback lets the report find which disk holds a drive letter. It asks the executor, and
    // just when the report calls it.
    const FailureReport report(embedded_, [this](char16_t letter) { return LetterOwner(letter); });
    return printer_.Fail(report.Describe(reply.result, request), reply.result, {{"path", PathField(request)}});
}

// PATH names a disk or the mount point of its volume; a disk that is not
// mounted where the request went may be the volume of an embedded command
// line in another terminal, which is then asked to unmount it.
int CommandRunner::UnmountHereOrElsewhere() {
    Request& request = invocation_.request;
    // Read before the unmount, while the entry is still there. The entry also turns a mount point
    // into the path of its container, which is what the request is then sent with.
    const MountedDiskTable machine = MountedDiskTable::Read();
    const std::optional<MountedDisk> listed = machine.Find(request.path);
    if (listed && listed->mountPoint == request.path) request.path = listed->container;
    const Reply reply = Execute(request);
    // The other process is tried just when all three hold: the executor does not know the disk as
    // mounted, the table lists it, and its server is not the daemon. In any other case the first
    // reply is the answer.
    if (reply.result != crypto_disk::eNotMounted || !listed || listed->servedByDaemon)
        return zel::Failed(reply.result) ? Fail(reply, request) : Succeed(reply);
    return UnmountAndTell(*listed, request.path, printer_);
}

// The container whose volume is at `letter`, as the executor knows it.
std::string CommandRunner::LetterOwner(char16_t letter) {
    Request lookup;
    lookup.command = Command::VolumeInfo;
    lookup.letter = letter;
    // This lookup serves the wording of another failure. If it fails or throws, an empty name is
    // returned so that the first failure is still the one told.
    try {
        const Reply reply = executor_(lookup, {});
        return zel::Succeeded(reply.result) ? reply.path : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// A request that names a drive letter has no path, and its field is null instead of an empty
// string.
nlohmann::json CommandRunner::PathField(const Request& request) {
    return request.path.empty() ? nlohmann::json() : nlohmann::json(request.path);
}

// The reply holds what the executor found; path, size and new name come from the request. The
// switch has no default label, so a compiler that warns about unhandled enumerators points here
// when a command is added.
int CommandRunner::Succeed(const Reply& reply) {
    const Request& request = invocation_.request;
    const std::string& path = request.path;
    std::vector<std::string> lines;
    nlohmann::json fields = {{"path", PathField(request)}};
    switch (request.command) {
        case Command::Create:
            fields["size"] = request.size;
            return printer_.Succeed("Created crypto disk " + path + " (" + SizeInWords(request.size) + ").", lines,
                                    fields);
        case Command::Delete:
            return printer_.Succeed("Deleted crypto disk " + path + ".", lines, fields);
        case Command::Unmount:
            return printer_.Succeed("Unmounted " + path + ".", lines, fields);
        case Command::Format:
            // Called here for the JSON fields: the text gets an empty list of lines, so the block
            // device is told in JSON alone.
            AddVolume(reply, lines, fields);
            return printer_.Succeed("Formatted the volume of " + path + " with NTFS; " + WhereFilesAre(reply) + ".",
                                    {}, fields);
        case Command::CancelFormat:
            return printer_.Succeed("Cancelled the formatting of " + path + ".", lines, fields);
        case Command::CancelConvert:
            return printer_.Succeed("Cancelled the conversion of " + path + ".", lines, fields);
        case Command::ChangePassword:
            return printer_.Succeed("Changed the password of " + path + ".", lines, fields);
        case Command::Rename:
            fields["new_path"] = request.newPath;
            return printer_.Succeed("Renamed " + path + " to " + request.newPath + ".", lines, fields);
        case Command::Convert:
            return printer_.Succeed("Converted " + path + " into the current format.", lines, fields);
        case Command::GetSettings:
        case Command::SetSettings:
            if (reply.settings) AddSettings(*reply.settings, lines, fields);
            // Reading and changing settings share the command word and the sentence; this field
            // tells a script which of them took place.
            fields["changed"] = request.command == Command::SetSettings;
            return printer_.Succeed(
                "Settings of " + path + (request.command == Command::SetSettings ? " (changed)" : "") + ":", lines,
                fields);
        case Command::Info:
            return SucceedInfo(reply, lines, fields);
        case Command::VolumeInfo:
            AddVolume(reply, lines, fields);
            // Replaces the path taken from the request, which asked by letter, with the container
            // that was found.
            fields["path"] = reply.path;
            return printer_.Succeed(LetterText(request.letter) + " is the volume of crypto disk " + reply.path + "; " +
                                        WhereFilesAre(reply) + ".",
                                    lines, fields);
        case Command::List:
            break;
        case Command::Mount:
            AddVolume(reply, lines, fields);
            fields["formatted"] = invocation_.formatAfterMount;
            fields["stays_mounted"] = embedded_ ? "until this command ends" : "until unmounted";
            return printer_.Succeed(
                "Mounted " + path + " at " + LetterText(reply.letter) + "; " + WhereFilesAre(reply) + ".", lines,
                fields);
    }
    return exitSuccess;
}

int CommandRunner::SucceedInfo(const Reply& reply, std::vector<std::string>& lines, nlohmann::json& fields) {
    const Request& request = invocation_.request;
    // The query itself can succeed for a file that is no crypto disk; the verdict is in
    // cryptoDisk. It is turned into a failed reply here so that the exit code and message are
    // those of a failure.
    if (reply.cryptoDisk != zel::sOk) return Fail(ReplyWith(crypto_disk::eNotValidMagicHeader), request);
    fields["crypto_disk"] = true;
    fields["conversion_leftovers"] = ConversionLeftovers(request.path).Unheld();
    if (reply.settings) AddSettings(*reply.settings, lines, fields);
    fields["mounted"] = reply.mounted;
    // The executor answers for its own mounts. When it knows none, the machine's table is
    // searched, since another process may be serving the disk.
    const std::optional<MountedDisk> elsewhere =
        reply.mounted ? std::nullopt : MountedDiskTable::Read().Find(request.path);
    if (elsewhere) {
        fields["mounted"] = true;
        fields["letter"] = LetterText(elsewhere->letter);
        fields["root"] = elsewhere->mountPoint.empty() ? nlohmann::json() : nlohmann::json(elsewhere->mountPoint);
        fields["server_pid"] = elsewhere->server;
        lines.push_back("  mounted:              at " + LetterText(elsewhere->letter) + " by " +
                        (elsewhere->servedByDaemon ? "the daemon" : "the embedded command line") + " (process " +
                        std::to_string(elsewhere->server) + "); " +
                        (elsewhere->mountPoint.empty() ? std::string("it holds no mounted file system")
                                                       : "its files are in " + elsewhere->mountPoint));
        // Returns before AddVolume, which would overwrite the letter and root found in the table
        // with the nulls of a reply that knows no mount.
        return printer_.Succeed(request.path + " is a crypto disk.", lines, fields);
    }
    if (!reply.mounted)
        lines.push_back(std::string("  mounted:              no"));
    else if (reply.letter)
        lines.push_back("  mounted:              at " + LetterText(reply.letter) + "; " + WhereFilesAre(reply));
    else
        lines.push_back("  mounted:              yes");
    AddVolume(reply, lines, fields);
    return printer_.Succeed(request.path + " is a crypto disk.", lines, fields);
}

int CommandRunner::MountAndFormat() {
    Reply reply = ExecuteWithTries(invocation_.request);
    if (zel::Failed(reply.result)) return Fail(reply, invocation_.request);
    if (invocation_.formatAfterMount) {
        Request format;
        format.command = Command::Format;
        format.path = invocation_.request.path;
        const Reply formatted = Execute(format);
        // The mount request itself runs without the watcher, so a signal stored here was taken
        // during this format.
        if (const int signal = interruption_.load()) return UnmountUnformatted(signal, formatted);
        if (zel::Failed(formatted.result)) return UnmountUnformatted(0, formatted);
        printer_.Say("Formatted the volume of " + format.path + " with NTFS.");
        // The mount answered before there was a file system, so its root and device are replaced
        // by those of the format. The letter is kept from the mount.
        reply.root = formatted.root;
        reply.device = formatted.device;
    }
    Succeed(reply);
    // An embedded volume is served by this process and would go with it, so the command waits
    // here. Through the daemon it can end at once.
    return embedded_ ? StayMountedUntilSignal() : exitSuccess;
}

// A mount --format whose format failed or was cancelled leaves no volume
// without a file system behind: it unmounts, and then tells why.
int CommandRunner::UnmountUnformatted(int signal, const Reply& formatted) {
    Request format;
    format.command = Command::Format;
    format.path = invocation_.request.path;
    const FailureReport report(embedded_, {});
    // Built from the format's result before the unmount, so that the outcome of the unmount cannot
    // take its place. A signal of 0 stands for a format that failed by itself.
    FailureMessage message = signal ? FailureMessage{"Cancelled the formatting of " + format.path + " on " +
                                                         SignalName(signal) + " and unmounted it",
                                                     ResultDetail(formatted.result), 128 + signal}
                                    : report.Describe(formatted.result, format);
    const Reply unmounted = Unmount();
    // A disk that is no longer mounted counts as unmounted. The ending is added just for a failed
    // format, because the sentence for a signal already says that it was unmounted.
    if (zel::Failed(unmounted.result) && unmounted.result != crypto_disk::eNotMounted)
        printer_.Note("could not unmount " + format.path + " after the failed format");
    else if (!signal)
        message.sentence += "; unmounted it again";
    return printer_.Fail(message, formatted.result, {{"path", format.path}});
}

// Unmounts the disk of the invocation, by force when files are open on it.
Reply CommandRunner::Unmount() {
    // A fresh request, because the invocation's own is still the mount. The first try is without
    // force; any failure but eNotMounted leads to one forced try, and the reply of that is final.
    Request unmount;
    unmount.command = Command::Unmount;
    unmount.path = invocation_.request.path;
    Reply reply = Execute(unmount);
    if (zel::Failed(reply.result) && reply.result != crypto_disk::eNotMounted) {
        printer_.Note("files are open on the volume; unmounting it by force");
        unmount.force = true;
        reply = Execute(unmount);
    }
    return reply;
}

int CommandRunner::StayMountedUntilSignal() {
    printer_.Say("The volume stays mounted while this command runs; press Ctrl-C (or send SIGTERM) to unmount it.");
    const sigset_t signals = TerminationSignals();
    int received = 0;
    // Takes a blocked signal, including one that came during the mount and is still pending, in
    // which case the wait ends at once and the volume is unmounted straight away.
    sigwait(&signals, &received);
    const Reply reply = Unmount();
    if (zel::Failed(reply.result) && reply.result != crypto_disk::eNotMounted) {
        // Fail words the message by the command of the request it is given; the invocation's
        // request would make this a failed mount.
        Request unmount;
        unmount.command = Command::Unmount;
        unmount.path = invocation_.request.path;
        return Fail(reply, unmount);
    }
    printer_.Say("Unmounted " + invocation_.request.path + ".");
    // A signal is the normal way to end an embedded mount, so a completed unmount returns success
    // and not 128 plus the signal.
    return exitSuccess;
}

}  // namespace cryptodisk
