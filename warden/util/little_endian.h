// Fixed-width little-endian integers in byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace encryption::warden {

// The bytes 34 12 load as 0x1234. The caller must make sure that sizeof(Integer) bytes follow the
// offset, as nothing checks it.
template <class Integer>
Integer LoadLittleEndian(std::span<const unsigned char> bytes, std::size_t offset) {
    Integer value = 0;
    for (std::size_t index = 0; index < sizeof(Integer); ++index)
        value |= static_cast<Integer>(bytes[offset + index]) << (8 * index);
    return value;
}

// Stores 0x1234 as 34 12, under the same precondition on the buffer.
template <class Integer>
void StoreLittleEndian(std::span<unsigned char> bytes, std::size_t offset, Integer value) {
    for (std::size_t index = 0; index < sizeof(Integer); ++index)
        bytes[offset + index] = static_cast<unsigned char>(value >> (8 * index));
}

}  // namespace encryption::warden
