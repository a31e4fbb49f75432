// The caller's side of a volume format: progress and completion.
#pragma once

#include <cstdint>

#include "zel/object.h"

namespace encryption::file_encryption::common {

struct IFormatCallBack : zel::IObject {
    static constexpr zel::iid_t iid = 0xF806D049;

    // Called on the formatting thread with the percentage done; answering
    // 0x80000051 (operation cancelled) asks to stop formatting.
    virtual zel::result_t OnFormatProgress(const std::uint32_t* percent) = 0;
    // Called once at the end; *succeeded is true when the format succeeded.
    virtual zel::result_t OnFormatComplete(const bool* succeeded) = 0;

protected:
    ~IFormatCallBack() = default;
};

}  // namespace encryption::file_encryption::common
