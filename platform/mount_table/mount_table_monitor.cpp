/*
 * Waits for changes of the kernel's mount table through a libmount monitor, and falls back to
 * short sleeps when no monitor could be set up.
 */
#include <libmount/libmount.h>

#include <algorithm>
#include <thread>

#include "zel_platform/mount_table.h"

namespace zel::platform {

MountTableMonitor::MountTableMonitor() : monitor_(mnt_new_monitor()) {
    if (monitor_ && mnt_monitor_enable_kernel(monitor_, 1) != 0) {
        mnt_unref_monitor(monitor_);
        monitor_ = nullptr;
    }
}

MountTableMonitor::~MountTableMonitor() {
    if (monitor_) mnt_unref_monitor(monitor_);
}

bool MountTableMonitor::WaitForChange(std::chrono::milliseconds timeout) {
    if (!monitor_) {
        // Without a monitor a change is reported each time, so the caller looks again: a timeout
        // of 50 ms sleeps 5 ms, one of 1000 ms sleeps 10 ms.
        std::this_thread::sleep_for(std::min(timeout / 10, std::chrono::milliseconds(10)));
        return true;
    }
    if (mnt_monitor_wait(monitor_, static_cast<int>(timeout.count())) <= 0) return false;
    // Takes the changes, so that the next wait waits for a new one.
    const char* file = nullptr;
    int type = 0;
    while (mnt_monitor_next_change(monitor_, &file, &type) == 0) {
    }
    return true;
}

}  // namespace zel::platform
