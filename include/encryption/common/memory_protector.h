// IMemoryProtector (interface id 0xB5DBE67C): protects a byte range in place
// so that it is unreadable in memory until this process unprotects it.
#pragma once

#include <cstdint>

#include "zel/mutable_byte_range.h"
#include "zel/object.h"

namespace encryption::file_encryption {

// The flags value for protection that only the same process can undo.
inline constexpr std::uint32_t memoryProtectSameProcess = 0;

// Safe for concurrent use; each range belongs to its caller.
struct IMemoryProtector : zel::IObject {
    static constexpr zel::iid_t iid = 0xB5DBE67C;

    // Transforms the range in place; its length must be a multiple of 8 and
    // never changes. 0x8000004B on a failure of the system's protection.
    virtual zel::result_t ProtectMemory(const zel::MutableByteRange* range, std::uint32_t flags) = 0;
    // Undoes ProtectMemory in place.
    virtual zel::result_t UnprotectMemory(const zel::MutableByteRange* range, std::uint32_t flags) = 0;

protected:
    ~IMemoryProtector() = default;
};

}  // namespace encryption::file_encryption
