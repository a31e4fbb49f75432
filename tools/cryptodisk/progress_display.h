// Shows the progress of a format or a conversion on standard error: a bar
// with the rate and the time left that redraws in place on a terminal, a
// line per ten percent otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "request.h"

namespace cryptodisk {

class ProgressDisplay final {
public:
    // `totalBytes`: what the whole work covers (0: unknown, no rate shown).
    explicit ProgressDisplay(std::uint64_t totalBytes = 0);
    ~ProgressDisplay();  // ends an open bar line
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Safe from any thread.
    void Show(const Progress& progress);

    // "12.5 MiB/s, 0:42 left" for `percent` done after `elapsed`; empty
    // before anything can be reckoned.
    static std::string RateAndTimeLeft(std::uint64_t totalBytes, int percent, std::chrono::duration<double> elapsed);

private:
    std::mutex lock_;
    const bool terminal_;
    const std::uint64_t totalBytes_;
    const std::chrono::steady_clock::time_point start_;
    bool lineOpen_ = false;
    int lastShown_ = -1;
};

}  // namespace cryptodisk
