#include "command_runner.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "encryption/crypto_disk/result_codes.h"
#include "failure_message.h"
#include "password_prompt.h"
#include "progress_display.h"

namespace cryptodisk {
namespace {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

sigset_t TerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

std::string Letter(char16_t letter) { return std::string(1, char(letter)) + ":"; }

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

void PrintSettings(const CryptoDiskSettings& settings) {
    std::printf("  id:                   %s\n", Identifier(settings.id).c_str());
    std::printf("  automatic activation: %s\n", settings.autoActivation ? "on" : "off");
    std::printf("  last drive letter:    %s\n",
                settings.lastMountDiskLetter ? Letter(*settings.lastMountDiskLetter).c_str() : "none");
}

std::string WhereFilesAre(const Reply& reply) {
    if (reply.root.empty()) return "it holds no mounted file system (format it with 'cryptodisk format')";
    return "its files are in " + reply.root;
}

// Whether the caller may create a file at `path`: the module answers a path
// it may not even examine as one that exists.
bool MayCreate(const std::string& path) {
    const std::string directory = std::filesystem::path(path).parent_path().string();
    return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

void PrintDevice(const Reply& reply) {
    if (!reply.device.empty()) std::printf("  block device:         %s\n", reply.device.c_str());
}

std::string SizeInWords(std::uint64_t size) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (unit + 1 < std::size(units) && size >= 1024 && size % 1024 == 0) {
        size /= 1024;
        ++unit;
    }
    return std::to_string(size) + " " + units[unit];
}

}  // namespace

void BlockTerminationSignals() {
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool HandlesTerminationSignals(const Invocation& invocation) {
    const Command command = invocation.request.command;
    const bool embedded = invocation.socketPath.empty();
    return command == Command::Format || (command == Command::Mount && (embedded || invocation.formatAfterMount));
}

void CollectPasswords(Invocation& invocation) {
    Request& request = invocation.request;
    const bool needsOne =
        request.command == Command::Mount || request.command == Command::Delete || request.command == Command::Convert;
    const bool needsNew = request.command == Command::Create || request.command == Command::ChangePassword;
    if (!needsOne && !needsNew) return;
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

CommandRunner::CommandRunner(Invocation& invocation, Executor executor, bool embedded)
    : invocation_(invocation), executor_(std::move(executor)), embedded_(embedded) {}

Reply CommandRunner::Execute(const Request& request) {
    if (request.command == Command::Format) return FormatCancelledBySignal(request);
    ProgressDisplay display;
    return executor_(request, [&](const Progress& progress) { display.Show(progress); });
}

// Formats; a termination signal meanwhile cancels the formatting, and the
// format's own outcome (cancelled, or done if it was too late) is the answer.
Reply CommandRunner::FormatCancelledBySignal(const Request& request) {
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        const sigset_t signals = TerminationSignals();
        const timespec interval{0, 200 * 1000 * 1000};
        while (!finished.load()) {
            if (sigtimedwait(&signals, nullptr, &interval) < 0) continue;
            std::fprintf(stderr, "\ncryptodisk: cancelling the formatting of %s\n", request.path.c_str());
            Request cancel;
            cancel.command = Command::CancelFormat;
            cancel.path = request.path;
            try {
                executor_(cancel, {});
            } catch (const std::exception& error) {
                std::fprintf(stderr, "cryptodisk: %s\n", error.what());
            }
            return;
        }
    });
    Reply reply;
    {
        ProgressDisplay display;
        try {
            reply = executor_(request, [&](const Progress& progress) { display.Show(progress); });
        } catch (...) {
            finished.store(true);
            watcher.join();
            throw;
        }
    }
    finished.store(true);
    watcher.join();
    return reply;
}

int CommandRunner::Run() {
    if (invocation_.request.command == Command::Mount) return MountAndFormat();
    const Reply reply = Execute(invocation_.request);
    if (zel::Failed(reply.result)) return Fail(reply, invocation_.request);
    return Succeed(reply);
}

int CommandRunner::Fail(const Reply& reply, const Request& request) {
    std::string subject = request.path;
    if (request.command == Command::VolumeInfo) subject = Letter(request.letter);
    if (request.command == Command::Rename && reply.result == zel::eAlreadyExists) subject = request.newPath;
    if (request.command == Command::Info && reply.result == zel::eFileNotFound) {
        std::fprintf(stderr, "cryptodisk: %s does not exist\n", subject.c_str());
        return exitNotFound;
    }
    FailureMessage message = DescribeFailure(reply.result, request.command, subject);
    std::error_code ignored;
    const bool creates = request.command == Command::Create || request.command == Command::Rename;
    if (creates && reply.result == zel::eAlreadyExists && !std::filesystem::exists(subject, ignored) &&
        !MayCreate(subject)) {
        message.sentence = "Permission denied: you may not create " + subject;
        message.exitCode = exitAccessDenied;
    }
    if (embedded_ && reply.result == crypto_disk::eNotMounted)
        message.sentence = subject +
                           " is not mounted by this command (without --socket, only the 'mount' process "
                           "that mounted a volume knows it)";
    std::fprintf(stderr, "cryptodisk: %s (%s)\n", message.sentence.c_str(), message.detail.c_str());
    return message.exitCode;
}

int CommandRunner::Succeed(const Reply& reply) {
    const Request& request = invocation_.request;
    const char* path = request.path.c_str();
    switch (request.command) {
        case Command::Create:
            std::printf("Created crypto disk %s (%s).\n", path, SizeInWords(request.size).c_str());
            break;
        case Command::Delete:
            std::printf("Deleted crypto disk %s.\n", path);
            break;
        case Command::Unmount:
            std::printf("Unmounted %s.\n", path);
            break;
        case Command::Format:
            std::printf("Formatted the volume of %s with NTFS; %s.\n", path, WhereFilesAre(reply).c_str());
            break;
        case Command::CancelFormat:
            std::printf("Cancelled the formatting of %s.\n", path);
            break;
        case Command::ChangePassword:
            std::printf("Changed the password of %s.\n", path);
            break;
        case Command::Rename:
            std::printf("Renamed %s to %s.\n", path, request.newPath.c_str());
            break;
        case Command::Convert:
            std::printf("Converted %s into the current format.\n", path);
            break;
        case Command::GetSettings:
        case Command::SetSettings:
            std::printf("Settings of %s%s:\n", path, request.command == Command::SetSettings ? " (changed)" : "");
            if (reply.settings) PrintSettings(*reply.settings);
            break;
        case Command::Info:
            if (reply.cryptoDisk != zel::sOk) {
                std::fprintf(stderr, "cryptodisk: %s is not a crypto disk\n", path);
                return exitNotFound;
            }
            std::printf("%s is a crypto disk.\n", path);
            if (reply.settings) PrintSettings(*reply.settings);
            if (!reply.mounted)
                std::printf("  mounted:              no%s\n", embedded_ ? " (not by this process)" : "");
            else if (reply.letter)
                std::printf("  mounted:              at %s; %s\n", Letter(reply.letter).c_str(),
                            WhereFilesAre(reply).c_str());
            else
                std::printf("  mounted:              yes\n");
            PrintDevice(reply);
            break;
        case Command::VolumeInfo:
            std::printf("%s is the volume of crypto disk %s; %s.\n", Letter(request.letter).c_str(), reply.path.c_str(),
                        WhereFilesAre(reply).c_str());
            PrintDevice(reply);
            break;
        case Command::Mount:
            std::printf("Mounted %s at %s; %s.\n", path, Letter(reply.letter).c_str(), WhereFilesAre(reply).c_str());
            break;
    }
    return exitSuccess;
}

int CommandRunner::MountAndFormat() {
    Reply reply = Execute(invocation_.request);
    if (zel::Failed(reply.result)) return Fail(reply, invocation_.request);
    if (invocation_.formatAfterMount) {
        Request format;
        format.command = Command::Format;
        format.path = invocation_.request.path;
        const Reply formatted = Execute(format);
        if (zel::Failed(formatted.result)) {
            const int code = Fail(formatted, format);
            if (!embedded_) return code;
        } else {
            std::printf("Formatted the volume of %s with NTFS.\n", format.path.c_str());
            reply.root = formatted.root;
        }
    }
    Succeed(reply);
    std::fflush(stdout);
    return embedded_ ? StayMountedUntilSignal() : exitSuccess;
}

int CommandRunner::StayMountedUntilSignal() {
    std::printf("The volume stays mounted while this command runs; press Ctrl-C (or send SIGTERM) to unmount it.\n");
    std::fflush(stdout);
    const sigset_t signals = TerminationSignals();
    int received = 0;
    sigwait(&signals, &received);
    Request unmount;
    unmount.command = Command::Unmount;
    unmount.path = invocation_.request.path;
    Reply reply = Execute(unmount);
    if (zel::Failed(reply.result) && reply.result != crypto_disk::eNotMounted) {
        std::fprintf(stderr, "cryptodisk: files are open on the volume; unmounting it by force\n");
        unmount.force = true;
        reply = Execute(unmount);
    }
    if (zel::Failed(reply.result) && reply.result != crypto_disk::eNotMounted) return Fail(reply, unmount);
    std::printf("Unmounted %s.\n", unmount.path.c_str());
    return exitSuccess;
}

}  // namespace cryptodisk
