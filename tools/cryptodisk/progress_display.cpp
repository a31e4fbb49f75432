/*
 * Draws progress on standard error in one of two ways, chosen at construction by whether that is a
 * terminal. Show clamps the percentage, gets the rate from RateAndTimeLeft, measured from
 * construction, and prints under a lock. The destructor ends a bar line that is still open.
 */
#include "progress_display.h"

#include <unistd.h>

#include <cstdio>

#include "volume_size.h"

namespace cryptodisk {

ProgressDisplay::ProgressDisplay(std::uint64_t totalBytes)
    : terminal_(::isatty(STDERR_FILENO) == 1), totalBytes_(totalBytes), start_(std::chrono::steady_clock::now()) {}

ProgressDisplay::~ProgressDisplay() {
    if (lineOpen_) std::fputc('\n', stderr);
}

std::string ProgressDisplay::RateAndTimeLeft(std::uint64_t totalBytes, int percent,
                                             std::chrono::duration<double> elapsed) {
    // Zero percent would divide by zero below, and the first half second tells too little for an
    // estimate.
    if (percent <= 0 || elapsed.count() < 0.5) return {};
    std::string text;
    if (totalBytes > 0) {
        const double done = double(totalBytes) * percent / 100.0;
        text = SizeInWords(std::uint64_t(done / elapsed.count())) + "/s, ";
    }
    // Assumes the pace so far holds: 25 percent after 10 s leaves 10 * 75 / 25 = 30 s, shown as
    // "0:30 left". The 0.5 rounds to the nearest second.
    const auto left = static_cast<long long>(elapsed.count() * (100 - percent) / percent + 0.5);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld left", left / 60, left % 60);
    return text + clock;
}

void ProgressDisplay::Show(const Progress& progress) {
    std::scoped_lock guard(lock_);
    const int percent = int(progress.percent > 100 ? 100 : progress.percent);
    const char* what = progress.command == Command::Convert ? "Converting" : "Formatting";
    const std::string rate = RateAndTimeLeft(totalBytes_, percent, std::chrono::steady_clock::now() - start_);
    // Off a terminal a line appears when the tens digit changes: 19 to 20 prints, 20 to 29 does
    // not. The test for a negative lastShown_ is needed for the first call, as -1 / 10 is 0, the
    // same as for 0 to 9 percent.
    if (terminal_) {
        constexpr int width = 40;
        const int filled = percent * width / 100;
        // The carriage return redraws over the old bar, and the padding to 28 wipes the rest of a
        // longer rate text.
        std::fprintf(stderr, "\r%s [%s%s] %3d%%  %-28s", what, std::string(std::size_t(filled), '#').c_str(),
                     std::string(std::size_t(width - filled), '.').c_str(), percent, rate.c_str());
        lineOpen_ = true;
    } else if (percent / 10 != lastShown_ / 10 || lastShown_ < 0) {
        std::fprintf(stderr, "%s: %d%%%s\n", what, percent, rate.empty() ? "" : ("  " + rate).c_str());
    }
    lastShown_ = percent;
    std::fflush(stderr);
}

}  // namespace cryptodisk
