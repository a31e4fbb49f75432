// The framework's variant: a tagged 64-bit value passed by reference.
#pragma once

#include <cstdint>

namespace zel {

struct Variant {
    // A result code in the low 32 bits of the payload; a zero payload is the
    // "no parameter" value that the crypto contexts take.
    static constexpr std::uint16_t typeResult = 10;

    std::uint16_t type = 0;
    std::uint16_t reserved1 = 0;
    std::uint32_t reserved2 = 0;
    std::uint64_t payload = 0;
};

}  // namespace zel
