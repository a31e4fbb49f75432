/*
 * Finds the mkntfs program at fixed system paths without consulting PATH, builds its argument list
 * and derives a Win32 error from the output of a failed run.
 */
#include "mkntfs_command.h"

#include <unistd.h>

namespace zel::platform::fmifs {

std::optional<std::string> FindMkntfs() {
    for (const char* candidate : {"/usr/sbin/mkntfs", "/sbin/mkntfs", "/usr/bin/mkntfs", "/bin/mkntfs"}) {
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

std::vector<std::string> MkntfsArguments(const MkntfsOptions& options) {
    // The first element is the program's own name, argv[0]; the device comes last, after the
    // options.
    std::vector<std::string> arguments = {"mkntfs"};
    if (options.force) arguments.emplace_back("--force");
    if (options.quickFormat) arguments.emplace_back("--quick");
    // A cluster size of zero passes no option and leaves the choice to mkntfs; 4096 becomes
    // "--cluster-size=4096".
    if (options.clusterSize != 0) arguments.push_back("--cluster-size=" + std::to_string(options.clusterSize));
    if (!options.label.empty()) arguments.push_back("--label=" + options.label);
    arguments.push_back(options.devicePath);
    return arguments;
}

DWORD ErrorOfFailedMkntfs(std::string_view output) {
    // The match is on the English message texts, so output in another language ends in
    // ERROR_GEN_FAILURE. If both texts occur, the full disk wins.
    if (output.find("No space left on device") != output.npos) return ERROR_DISK_FULL;
    if (output.find("Input/output error") != output.npos) return ERROR_IO_DEVICE;
    return ERROR_GEN_FAILURE;
}

}  // namespace zel::platform::fmifs
