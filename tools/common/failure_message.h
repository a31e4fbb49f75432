// Result codes turned into sentences a user understands, and the one table of
// failure classes to exit codes that every command and both modes share.
#pragma once

#include <string>

#include "request.h"

namespace cryptodisk {

enum ExitCode : int {
    exitSuccess = 0,
    exitFailure = 1,
    exitUsage = 2,
    exitWrongPassword = 3,
    exitLocked = 4,
    exitNotFound = 5,  // no such file, not a crypto disk, nothing at that letter
    exitState = 6,     // already mounted, not mounted, busy, already exists
    exitAccessDenied = 7,
    exitNotAvailable = 8,  // this build cannot do it yet
    exitDaemon = 9,        // the daemon cannot be reached or spoke nonsense
    exitOlderFormat = 10,  // a disk of the older format: convert it first
    exitNoSpace = 11,      // the file system that holds the disk is full
    exitInUse = 12,        // another process holds the disk, another volume the drive letter, or the
                           // volume's file system is mounted (it is not formatted then)
    exitMountPoint = 13,   // the mount point is no empty directory of the caller's
    exitHangUp = 129,       // SIGHUP (128 + SIGHUP)
    exitInterrupted = 130,  // Ctrl-C (128 + SIGINT)
    exitTerminated = 143,   // SIGTERM (128 + SIGTERM)
};

// One row of the table: the code, its name in JSON output, what it means.
struct FailureClass {
    int exitCode;
    const char* name;     // "wrong_password"
    const char* meaning;  // "wrong password"
};

// Every row, in the order of the codes.
const FailureClass* FailureClasses(std::size_t& count);
// The row of `exitCode`; the row of exitFailure for an unknown code.
const FailureClass& FailureClassOf(int exitCode);
// The table as the help shows it.
std::string ExitCodeTable();

struct FailureMessage {
    std::string sentence;  // "Wrong password for /home/ann/vault.cd"
    std::string detail;    // "0xaf160002 Wrong password"
    int exitCode = exitFailure;
};

// `subject` names the thing: a path, or a drive letter as "M:".
FailureMessage DescribeFailure(zel::result_t result, Command command, const std::string& subject);
// The code in hexadecimal, with its text when it has one: "0x80010102 File not found".
std::string ResultDetail(zel::result_t result);

}  // namespace cryptodisk
