// Taking a mount away for good, also while files on it are open.
#pragma once

#include <string>
#include <sys/types.h>

namespace encryption::warden {

// Cuts the FUSE connection of device `device` (from MountInfo or stat of the
// mount's root), so that its server ends and every pending or later request
// of its users fails. False when the connection is not known to the kernel's
// FUSE control file system.
bool AbortFuseConnection(dev_t device);

// Cuts the FUSE connection mounted on `directory`, also where the control
// file system is not mounted: a forced unmount aborts a FUSE connection
// before it unmounts. Needs CAP_SYS_ADMIN. True when the mount was found.
bool AbortFuseMount(const std::string& directory);

// Lazily unmounts what is mounted on `directory` and aborts its FUSE
// connection, if it is one. True when `directory` is no mount point any more.
bool DetachMount(const std::string& directory);

}  // namespace encryption::warden
