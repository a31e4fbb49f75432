// 'cryptodisk list': every crypto disk mounted on this machine, by the daemon
// or by an embedded command line, from the mount table (MountedDiskTable).
#pragma once

#include "outcome_printer.h"

namespace cryptodisk {

// Prints the table (or its JSON form) and answers the exit code.
int ListMountedDisks(OutcomePrinter& printer);

}  // namespace cryptodisk
