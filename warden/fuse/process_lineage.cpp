/*
 * Decides from a thread's /proc status text whether its process, or that process's parent, is this
 * one.
 */
#include "warden/fuse/process_lineage.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace encryption::warden {

bool IsThisProcessOrItsChild(pid_t thread) {
    if (thread <= 0) return false;
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    const pid_t self = ::getpid();
    // A thread that has gone leaves no file to read, and the answer is then false.
    for (std::string line; std::getline(status, line);) {
        // "Tgid:" comes before "PPid:".
        if (line.starts_with("Tgid:") && std::stol(line.substr(5)) == self) return true;
        if (line.starts_with("PPid:")) return std::stol(line.substr(5)) == self;
    }
    return false;
}

}  // namespace encryption::warden
