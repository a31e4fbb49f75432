// IFormatErrorProvider (interface id 0x7C3E348A): the error a format met, as
// the format callback procedure records it for DiskFormat. Module-internal.
#pragma once

#include "zel/object.h"

namespace encryption::file_encryption::common {

// Used from the formatting thread only.
struct IFormatErrorProvider : zel::IObject {
    static constexpr zel::iid_t iid = 0x7C3E348A;

    // Both return zel::sOk.
    virtual zel::result_t SetFormatError(zel::result_t error) = 0;
    virtual zel::result_t GetFormatError(zel::result_t* error) = 0;

protected:
    ~IFormatErrorProvider() = default;
};

}  // namespace encryption::file_encryption::common
