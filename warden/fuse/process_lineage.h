// Who may open a volume's block device: this process (the warden) and the
// programs it started (ntfs-3g, the formatter), not another process of the
// same user.
#pragma once

#include <sys/types.h>

namespace encryption::warden {

// Whether the thread `thread` (a FUSE request's sender, as the kernel names
// it) belongs to this process or to one of its direct children.
bool IsThisProcessOrItsChild(pid_t thread);

}  // namespace encryption::warden
