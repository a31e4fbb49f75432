// Drive-letter paths and the POSIX paths of the file systems behind them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zel/result.h"
#include "zel/string.h"

namespace zel::host {

// The POSIX path of an absolute or relative drive-letter path; on failure the
// result code of the platform's error.
result_t PosixPathOf(std::u16string_view windowsPath, std::string& posixPath);

// The path with every symbolic link resolved (realpath), existing or not:
// the longest existing prefix is resolved and the rest appended.
result_t ResolvedPosixPath(const std::string& posixPath, bool mustExist, std::string& resolved);

// The drive-letter form of an absolute POSIX path.
result_t WindowsPathOf(const std::string& posixPath, string16_t& windowsPath);

}  // namespace zel::host
