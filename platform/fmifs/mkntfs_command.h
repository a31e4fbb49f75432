// Where mkntfs is and the arguments one format passes to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"

namespace zel::platform::fmifs {

struct MkntfsOptions {
    std::string devicePath;
    std::string label;      // UTF-8; empty for none
    DWORD clusterSize = 0;  // 0 lets mkntfs choose
    bool quickFormat = false;
    bool force = false;  // only for a regular file, which mkntfs refuses without it
};

// mkntfs in the system's program directories (never through PATH, since the
// library runs inside privileged processes); nullopt when it is not installed.
std::optional<std::string> FindMkntfs();

// The argument vector, argument 0 included. Values go in "--name=value" form,
// so that a label starting with '-' stays a label.
std::vector<std::string> MkntfsArguments(const MkntfsOptions& options);

// The error of an mkntfs that failed, from its output (C locale): a device
// that ran out of space (the file system holding a container is full) or
// failed to read or write, else ERROR_GEN_FAILURE.
DWORD ErrorOfFailedMkntfs(std::string_view output);

}  // namespace zel::platform::fmifs
