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
    std::vector<std::string> arguments = {"mkntfs"};
    if (options.force) arguments.emplace_back("--force");
    if (options.quickFormat) arguments.emplace_back("--quick");
    if (options.clusterSize != 0) arguments.push_back("--cluster-size=" + std::to_string(options.clusterSize));
    if (!options.label.empty()) arguments.push_back("--label=" + options.label);
    arguments.push_back(options.devicePath);
    return arguments;
}

}  // namespace zel::platform::fmifs
