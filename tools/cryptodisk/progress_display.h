// Shows the progress of a format or a conversion on standard error: a bar
// that redraws in place on a terminal, a line per ten percent otherwise.
#pragma once

#include <cstdint>
#include <mutex>

#include "request.h"

namespace cryptodisk {

class ProgressDisplay final {
public:
    ProgressDisplay();
    ~ProgressDisplay();  // ends an open bar line
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Safe from any thread.
    void Show(const Progress& progress);

private:
    std::mutex lock_;
    const bool terminal_;
    bool lineOpen_ = false;
    int lastShown_ = -1;
};

}  // namespace cryptodisk
