// Writes plain data into a container's volume without mounting it.
#pragma once

#include <cstdint>

#include "zel/object.h"
#include "zel/string.h"

namespace encryption::driver {

struct IDirectWriter : zel::IObject {
    static constexpr zel::iid_t iid = 0xE95D52D7;

    // Stores `data` at byte `offset` of the volume, encrypted with the writer's
    // key; any offset and length (partial sectors are read, patched and written
    // back). Fails with eInvalidArgument for a null range, eInvalidSize when
    // offset + length passes the end of the volume (nothing is written), or the
    // file error. Safe for concurrent use.
    virtual zel::result_t Write(std::uint64_t offset, zel::ConstByteRange data) = 0;

protected:
    ~IDirectWriter() = default;
};

}  // namespace encryption::driver
