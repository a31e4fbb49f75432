// The result code for a failed POSIX file call.
#pragma once

#include <string>

#include "zel/result.h"

namespace encryption::warden {

// `path` tells a missing file (eFileNotFound) from a missing directory
// (ePathNotFound) when the error is ENOENT.
zel::result_t ResultFromErrno(int error, const std::string& path = {});

}  // namespace encryption::warden
