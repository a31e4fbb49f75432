// IReadDisk (interface id 0x539DEF5E): the plain contents of an older-format
// disk, part by part (at most 1048576 bytes each). One user at a time.
#pragma once

#include <cstdint>

#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct IReadDisk : zel::IObject {
    static constexpr zel::iid_t iid = 0x539DEF5E;

    // Always sOk: the next part starts at block 0 again.
    virtual zel::result_t Rewind() = 0;

    // sOk: *buffer (resized by the call) holds the next part and *progress the
    // percentage of blocks read so far; 0x80000067: nothing is left; a
    // failure code otherwise (the position then stays where it was).
    virtual zel::result_t ReadNextPart(zel::ByteVector* buffer, std::uint32_t* progress) = 0;

protected:
    ~IReadDisk() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
