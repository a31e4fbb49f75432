// The framework's byte stream (interface id 10). Each stream serves one owner
// at a time: it takes no lock. Every operation returns 0 or a failure code
// and never throws.
#pragma once

#include <cstdint>

#include "zel/object.h"

namespace zel {

struct IIO : IObject {
    static constexpr iid_t iid = 10;

    // One read at the current position; *read gets the bytes read (0 at the end).
    virtual result_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
    virtual result_t Write(const void* buffer, std::uint32_t size, std::uint32_t* written) = 0;
    // Origin 0 the start, 1 the current position, 2 the end (any other: the
    // start). `position` may be null.
    virtual result_t Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) = 0;
    virtual result_t GetPosition(std::uint64_t* position) = 0;
    virtual result_t GetSize(std::uint64_t* size) = 0;
    // Sets the end of the stream; the current position stays.
    virtual result_t SetSize(std::uint64_t size) = 0;
    virtual result_t Flush() = 0;

protected:
    ~IIO() = default;
};

}  // namespace zel
