// The host's task launcher (interface id 0x7E948C48).
#pragma once

#include "zel/object.h"

namespace zel {

struct ITaskLauncher : IObject {
    static constexpr iid_t iid = 0x7E948C48;

    // On success the launcher holds a reference to `runnable` and calls its
    // Run once on a worker thread soon after; a launched runnable never waits
    // for a free thread. Safe for concurrent use.
    virtual result_t Launch(IRunnable* runnable) = 0;

protected:
    ~ITaskLauncher() = default;
};

}  // namespace zel
