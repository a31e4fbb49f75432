/*
 * Ends a foreground process that holds a mount and reports how that went. UnmountServedElsewhere
 * checks the caller, pins the process with a pidfd, checks what it is, signals it, waits for its
 * end and reads the mount table again. UnmountAndTell turns the result into a sentence and an exit
 * code, and turns daemon volumes away before any signal is sent.
 */
#include "remote_unmount.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "zel_platform/unique_fd.h"

namespace cryptodisk {
namespace {

// The comparison is exact, so the daemon's name, cryptodiskd, does not match. A process that has
// gone has no such file and answers false.
bool IsCommandLine(pid_t pid) {
    std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    return std::getline(name, command) && command == "cryptodisk";
}

}  // namespace

zel::result_t UnmountServedElsewhere(const MountedDisk& disk, std::chrono::milliseconds timeout) {
    if (::geteuid() != 0 && ::geteuid() != disk.owner) return zel::eAccessDenied;
    const zel::platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, disk.server, 0)));
    if (!process.Valid()) return zel::eNotFound;
    // Checked after the pidfd pins the process: an id reused before that is
    // no cryptodisk process, or holds no mount and is not asked.
    if (!IsCommandLine(disk.server) || !MountedDiskTable::Read().Find(disk.container)) return zel::eAccessDenied;
    // ESRCH means that the process ended after it was pinned, which counts as already gone.
    if (::syscall(SYS_pidfd_send_signal, process.Get(), SIGTERM, nullptr, 0) != 0)
        return errno == ESRCH ? zel::eNotFound : zel::eAccessDenied;
    // A pidfd becomes readable when its process ends, so this poll waits for the exit without
    // being its parent.
    pollfd ended{process.Get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return zel::eOperationTimeout;
    // The end of the process does not prove the unmount, so a fresh table decides: a container
    // still listed gives eUnexpected.
    return MountedDiskTable::Read().Find(disk.container) ? zel::eUnexpected : zel::sOk;
}

int UnmountAndTell(const MountedDisk& disk, const std::string& path, OutcomePrinter& printer) {
    const std::string server = "process " + std::to_string(disk.server);
    // SIGTERM would go to the daemon as a whole, not to this one volume.
    if (disk.servedByDaemon)
        return printer.Fail(path + " is mounted by the cryptodiskd daemon (" + server +
                                "); unmount it through the daemon (without --embedded)",
                            exitState);
    const zel::result_t result = UnmountServedElsewhere(disk, std::chrono::minutes(2));
    if (result == zel::eAccessDenied)
        return printer.Fail("Permission denied: only the owner of the volume of " + path + " or root may unmount it",
                            exitAccessDenied);
    if (zel::Failed(result))
        return printer.Fail(server + ", which mounted " + path + ", did not unmount it (" + ResultDetail(result) + ")",
                            exitFailure);
    return printer.Succeed("Unmounted " + path + " (" + server + ", which had mounted it, has ended).", {},
                           {{"path", path}, {"server_pid", disk.server}});
}

}  // namespace cryptodisk
