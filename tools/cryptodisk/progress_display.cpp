#include "progress_display.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace cryptodisk {

ProgressDisplay::ProgressDisplay() : terminal_(::isatty(STDERR_FILENO) == 1) {}

ProgressDisplay::~ProgressDisplay() {
    if (lineOpen_) std::fputc('\n', stderr);
}

void ProgressDisplay::Show(const Progress& progress) {
    std::scoped_lock guard(lock_);
    const int percent = int(progress.percent > 100 ? 100 : progress.percent);
    const char* what = progress.command == Command::Convert ? "Converting" : "Formatting";
    if (terminal_) {
        constexpr int width = 40;
        const int filled = percent * width / 100;
        std::fprintf(stderr, "\r%s [%s%s] %3d%%", what, std::string(std::size_t(filled), '#').c_str(),
                     std::string(std::size_t(width - filled), '.').c_str(), percent);
        lineOpen_ = true;
    } else if (percent / 10 != lastShown_ / 10 || lastShown_ < 0) {
        std::fprintf(stderr, "%s: %d%%\n", what, percent);
    }
    lastShown_ = percent;
    std::fflush(stderr);
}

}  // namespace cryptodisk
