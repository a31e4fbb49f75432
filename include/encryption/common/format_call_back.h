// IFormatCallBack (interface id 0xF806D049): what a caller of
// IFileSystem::DiskFormat learns while its volume is formatted.
#pragma once

#include <cstdint>

#include "zel/object.h"

namespace encryption::file_encryption::common {

// Both operations are called on the thread that called DiskFormat, inside
// that call; the pointers are valid only during the call.
struct IFormatCallBack : zel::IObject {
    static constexpr zel::iid_t iid = 0xF806D049;

    // *percent is the share done so far (0 to 100, rising). Answering
    // zel::eOperationCancelled (0x80000051) stops the format; any other
    // answer lets it go on.
    virtual zel::result_t OnFormatProgress(const std::uint32_t* percent) = 0;
    // Once, at the end of a format that ran: *succeeded tells whether the
    // volume was formatted.
    virtual zel::result_t OnFormatComplete(const bool* succeeded) = 0;

protected:
    ~IFormatCallBack() = default;
};

}  // namespace encryption::file_encryption::common
