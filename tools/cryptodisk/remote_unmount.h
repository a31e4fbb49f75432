// 'cryptodisk unmount PATH' for a volume that another command line mounted
// (embedded, in the foreground): that process is asked with SIGTERM to
// unmount its volume cleanly and end, as Ctrl-C in its terminal would, and
// this one waits until it has. Only the volume's owner or root may ask; the
// process is named through a pidfd and checked to be a cryptodisk process,
// so a process id that was reused meanwhile is never signalled.
#pragma once

#include <chrono>

#include "mounted_disk_table.h"
#include "outcome_printer.h"
#include "zel/result.h"

namespace cryptodisk {

// sOk once the serving process has ended and the volume is gone; eAccessDenied
// for a caller that is neither the owner nor root, or a server that is no
// cryptodisk process; eNotFound when the server is gone already;
// eOperationTimeout when it has not ended within `timeout`.
zel::result_t UnmountServedElsewhere(const MountedDisk& disk, std::chrono::milliseconds timeout);

// 'unmount' of the volume of `disk`, mounted by another process, told as a
// sentence; answers the exit code. A volume of the daemon is left to the
// daemon.
int UnmountAndTell(const MountedDisk& disk, const std::string& path, OutcomePrinter& printer);

}  // namespace cryptodisk
