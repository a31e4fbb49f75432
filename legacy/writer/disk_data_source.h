// The plain data a legacy disk is written from: a file, or a size and a
// pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace encryption::legacy_disk {

class DiskDataSource {
public:
    DiskDataSource() = default;
    DiskDataSource(const DiskDataSource&) = delete;
    DiskDataSource& operator=(const DiskDataSource&) = delete;
    virtual ~DiskDataSource() = default;

    // Total plain bytes.
    virtual std::uint64_t Size() const = 0;
    // Fills `buffer` with the next `size` bytes (the caller never asks beyond
    // Size()). Throws LegacyDiskError on a read failure.
    virtual void Read(std::uint8_t* buffer, std::size_t size) = 0;

    // The contents of a regular file. Throws LegacyDiskError.
    static std::unique_ptr<DiskDataSource> FromFile(const std::string& path);
    // `size` bytes of a pattern: "zero"; "offset" (every 8-byte little-endian
    // word holds its own byte offset, so any part can be checked on its own);
    // "byte:N" (every byte N, decimal or 0x hexadecimal). Throws
    // LegacyDiskError(errorInvalidParameter) for an unknown pattern.
    static std::unique_ptr<DiskDataSource> FromPattern(const std::string& pattern, std::uint64_t size);
};

// The byte at `offset` of the "offset" pattern.
std::uint8_t OffsetPatternByte(std::uint64_t offset);

}  // namespace encryption::legacy_disk
