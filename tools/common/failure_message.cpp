/*
 * Turns a result code into a sentence, a technical detail and an exit code, and describes the exit
 * codes themselves. DescribeFailure looks the result up in the sentence table, has Fill put in the
 * command and subject, and adds the text from ResultDetail. The exit code it picks leads to a row
 * of the failure class table, from which the help text is also made. Both tables are constant, so
 * the functions share no changing state.
 */
#include "failure_message.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "encryption/crypto_disk/result_codes.h"
#include "frame/result_text.h"

namespace cryptodisk {
namespace {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

// One known result. Its exit code needs a row in failureClasses, or FailureClassOf would describe
// it as a plain failure.
struct Sentence {
    zel::result_t result;
    const char* pattern;  // %s: the subject; %o: the command's name
    int exitCode;
};

// Searched from the top, and the first row with the result wins, so a second row for the same code
// would have no effect. The patterns are for Fill and not for printf, where %o would mean an octal
// number.
constexpr Sentence sentences[] = {
    {crypto_disk::eWrongPassword, "Wrong password for %s", exitWrongPassword},
    {crypto_disk::eDiskLocked,
     "The disk %s is locked after too many wrong passwords; try again one hour after the last wrong password",
     exitLocked},
    {crypto_disk::eNotValidMagicHeader, "%s is not a crypto disk", exitNotFound},
    {crypto_disk::eNotLegacyDisk, "%s is not a crypto disk of the older format", exitNotFound},
    {crypto_disk::eNotConverting, "No conversion of %s is running", exitState},
    {crypto_disk::eAlreadyMounted, "%s is already mounted or being mounted", exitState},
    {crypto_disk::eNotMounted, "%s is not mounted here (a disk mounted by another program or session is not known)",
     exitState},
    {crypto_disk::eNotIdle, "%s is busy or mounted; unmount it or wait until its operation has ended", exitState},
    {zel::eFileNotFound, "%s does not exist", exitNotFound},
    {zel::ePathNotFound, "The directory of %s does not exist", exitNotFound},
    {zel::eAlreadyExists, "%s already exists", exitState},
    {zel::eAccessDenied, "Permission denied: %s", exitAccessDenied},
    {zel::eSharingViolation, "%s is in use by another process (mounted or being changed there)", exitInUse},
    {zel::eOutOfSpace, "Not enough free space for %s", exitNoSpace},
    {zel::eMediaError, "Input/output error on %s: the file system that holds it failed to read or write", exitFailure},
    {zel::eOperationCancelled, "The operation on %s was cancelled", exitFailure},
    {zel::eOperationTimeout, "No outcome of the request to %o %s came for 5 minutes; it may still be running",
     exitFailure},
    {zel::eNotImplemented, "This build cannot %o %s yet", exitNotAvailable},
    {zel::eInvalidPathName, "%s is not a valid path", exitUsage},
    {zel::eInvalidArgument, "The request to %o %s is not valid", exitUsage},
    {zel::eNotFound, "No crypto disk is mounted at %s", exitNotFound},
    {zel::eNotReady, "The volume of %s is not ready", exitState},
};

// Copies the pattern and replaces its two placeholders: "Wrong password for %s" with the subject
// "M:" gives "Wrong password for M:". Inserted text is not scanned again, so a path that contains
// "%o" comes out unchanged. Looking one character ahead stays inside the string, because a final
// '%' is followed by the terminating zero.
std::string Fill(const char* pattern, Command command, const std::string& subject) {
    std::string text;
    for (const char* place = pattern; *place; ++place) {
        if (place[0] == '%' && place[1] == 's') {
            text += subject;
            // Steps over the letter; the loop's own increment then leaves the placeholder.
            ++place;
        } else if (place[0] == '%' && place[1] == 'o') {
            text += CommandName(command);
            ++place;
        } else {
            text += *place;
        }
    }
    return text;
}

// The exitFailure row has to stay at index 1, where FailureClassOf takes its fallback.
// ExitCodeTable prints the rows in this order.
constexpr FailureClass failureClasses[] = {
    {exitSuccess, "success", "done"},
    {exitFailure, "failure", "failed for another reason (the sentence tells which)"},
    {exitUsage, "usage", "bad usage: unknown command or option, missing or malformed argument"},
    {exitWrongPassword, "wrong_password", "wrong password"},
    {exitLocked, "locked", "the disk is locked after too many wrong passwords"},
    {exitNotFound, "not_found", "no such file or directory, not a crypto disk, no volume at that letter"},
    {exitState, "state", "busy, already mounted, not mounted, already exists"},
    {exitAccessDenied, "access_denied", "permission denied"},
    {exitNotAvailable, "not_available", "this build cannot do it"},
    {exitDaemon, "daemon", "the daemon cannot be reached or broke the protocol"},
    {exitOlderFormat, "older_format", "a disk of the older format: convert it first"},
    {exitNoSpace, "no_space", "not enough space on the file system that holds the disk"},
    {exitInUse, "in_use", "in use: another process mounts or changes the disk, the drive letter is taken, or the volume's "
                "file system is mounted"},
    {exitMountPoint, "mount_point", "the mount point is not an empty directory that belongs to you"},
    {exitHangUp, "hangup", "ended by SIGHUP (the terminal went away)"},
    {exitInterrupted, "interrupted", "interrupted by Ctrl-C (SIGINT)"},
    {exitTerminated, "terminated", "ended by SIGTERM"},
};

}  // namespace

// The array lives as long as the program, so the caller may keep the pointer and frees nothing.
const FailureClass* FailureClasses(std::size_t& count) {
    count = std::size(failureClasses);
    return failureClasses;
}

const FailureClass& FailureClassOf(int exitCode) {
    for (const FailureClass& entry : failureClasses)
        if (entry.exitCode == exitCode) return entry;
    return failureClasses[1];
}

std::string ExitCodeTable() {
    std::string text = "Exit codes (the same for every command, embedded or through the daemon):\n";
    for (const FailureClass& entry : failureClasses) {
        // The code, the spaces and the line end take 8 characters and the terminating zero one
        // more, so a meaning of up to 151 characters fits. A longer one would be cut and lose its
        // line end.
        char line[160];
        std::snprintf(line, sizeof line, "  %3d  %s\n", entry.exitCode, entry.meaning);
        text += line;
    }
    return text;
}

std::string ResultDetail(zel::result_t result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(result));
    const char* text = zel::ResultCodeText(result);
    // A text that starts with "Unknown" adds nothing for the reader, so the code stands alone. The
    // check relies on the wording that ResultCodeText uses for codes it does not know.
    if (std::strncmp(text, "Unknown", 7) == 0) return code;
    return std::string(code) + " " + text;
}

FailureMessage DescribeFailure(zel::result_t result, Command command, const std::string& subject) {
    // The older-format module refuses a file of another format as a bad
    // executable format (Windows error 11).
    constexpr zel::result_t badFormat = zel::MakeResult(0x8007000B);
    // Tested ahead of the table and for Convert alone, so that the same code from another command
    // does not lead to a sentence about the older format.
    if (command == Command::Convert && result == badFormat)
        return {Fill("%s is not a crypto disk of the older format", command, subject), ResultDetail(result),
                exitNotFound};
    for (const Sentence& entry : sentences) {
        if (entry.result == result)
            return {Fill(entry.pattern, command, subject), ResultDetail(result), entry.exitCode};
    }
    // A result without a row still names the command and the subject; the detail carries the code
    // that tells the cause.
    return {Fill("Could not %o %s", command, subject), ResultDetail(result), exitFailure};
}

}  // namespace cryptodisk
