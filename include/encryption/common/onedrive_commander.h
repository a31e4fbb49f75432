// Cloud placeholders (interface id 0x69C3E0EF): files whose content a cloud
// synchronisation client fetches on demand. Immutable after construction:
// safe for concurrent use by multiple threads. Paths are zero-terminated UTF-16.
#pragma once

#include "zel/object.h"

namespace encryption::file_encryption::common {

struct IOneDriveCommander : zel::IObject {
    static constexpr zel::iid_t iid = 0x69C3E0EF;

    // 0 when the file is a placeholder, 1 when it is not, or a failure.
    virtual zel::result_t IsFilePlaceholder(const char16_t* path) = 0;
    // 0 once the file's whole content is present; 0x80000042 where the
    // system cannot hydrate.
    virtual zel::result_t ForceHydrateFile(const char16_t* path) = 0;

protected:
    ~IOneDriveCommander() = default;
};

}  // namespace encryption::file_encryption::common
