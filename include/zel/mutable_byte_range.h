// A writable byte range {begin, end}.
#pragma once

#include <cstddef>

namespace zel {

// It does not own the bytes.
struct MutableByteRange {
    unsigned char* begin = nullptr;
    unsigned char* end = nullptr;

    constexpr std::size_t Size() const { return static_cast<std::size_t>(end - begin); }
};

}  // namespace zel
