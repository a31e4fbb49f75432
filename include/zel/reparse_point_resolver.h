// The host's reparse point resolver (interface id 0xEFC822F9). Safe for
// concurrent use by multiple threads.
#pragma once

#include "zel/object.h"
#include "zel/string.h"

namespace zel {

struct IReparsePointResolver : IObject {
    static constexpr iid_t iid = 0xEFC822F9;

    // Turns what ResolvePath gave into the drive-letter form of the path
    // ("Z:\home\ann"); a path already in that form is returned normalised.
    virtual result_t FinalizePath(ConstString16 path, string16_t& finalPath) = 0;
    // Resolves every symbolic link of an existing directory; `resolved` gets
    // the result in the system's own form, for FinalizePath.
    virtual result_t ResolvePath(ConstString16 directory, string16_t& resolved) = 0;

protected:
    ~IReparsePointResolver() = default;
};

}  // namespace zel
