/*
 * Converts the disk header between its 512 bytes and LegacyDiskHeader, and refuses headers that
 * later arithmetic could not handle. DecodeHeader goes from the magic through the sizes and
 * version to the fields, then lets CheckHeaderFields test the ranges before it compares the block
 * area with the file size. That order decides which error a damaged file gets. EncodeHeader does
 * no checks; its output is also what the password verifier is computed over.
 */
#include "format/legacy_disk_header.h"

#include <algorithm>
#include <limits>
#include <string>

#include "format/legacy_disk_error.h"

namespace encryption::legacy_disk {
namespace {

// Encoding and decoding share these positions. Moving a field below byte 88 also changes the bytes
// under the verifier, so existing disks would no longer accept their password.
constexpr std::size_t versionOffset = 8;
constexpr std::size_t dataOffsetOffset = 12;
constexpr std::size_t blockSizeOffset = 16;
constexpr std::size_t iterationsOffset = 20;
constexpr std::size_t blockCountOffset = 24;
constexpr std::size_t diskIdOffset = 32;
constexpr std::size_t driveLetterOffset = 48;
constexpr std::size_t saltOffset = 56;
constexpr std::size_t verifierOffset = 88;

template <class Number>
void Store(HeaderBytes& bytes, std::size_t offset, Number value) {
    // Shifting makes the byte order the same on any host: 512 as a 32-bit number is stored as 00
    // 02 00 00. The offset is not checked, so offset plus number size must stay within the header.
    for (std::size_t index = 0; index < sizeof(Number); ++index) {
        bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

template <class Number>
Number Load(const std::uint8_t* bytes, std::size_t offset) {
    Number value = 0;
    for (std::size_t index = 0; index < sizeof(Number); ++index) {
        // The cast must come before the shift: a plain byte is promoted to int, which cannot be
        // shifted by the 32 to 56 bits a 64-bit number needs.
        value |= static_cast<Number>(bytes[offset + index]) << (8 * index);
    }
    return value;
}

void Corrupt(const std::string& what) {
    throw LegacyDiskError(errorFileCorrupt, "Corrupt older-format header: " + what);
}

}  // namespace

HeaderBytes EncodeHeader(const LegacyDiskHeader& header) {
    // Starts all zero, so the unused bytes have a fixed value. Bytes 49 to 55 lie under the
    // verifier and would otherwise make it unpredictable.
    HeaderBytes bytes{};
    std::copy(headerMagic.begin(), headerMagic.end(), bytes.begin());
    Store(bytes, versionOffset, formatVersion);
    Store(bytes, dataOffsetOffset, headerSize);
    Store(bytes, blockSizeOffset, header.blockSize);
    Store(bytes, iterationsOffset, header.iterations);
    Store(bytes, blockCountOffset, header.blockCount);
    std::copy(header.diskId.begin(), header.diskId.end(), bytes.begin() + diskIdOffset);
    bytes[driveLetterOffset] = static_cast<std::uint8_t>(header.lastDriveLetter);
    std::copy(header.salt.begin(), header.salt.end(), bytes.begin() + saltOffset);
    std::copy(header.verifier.begin(), header.verifier.end(), bytes.begin() + verifierOffset);
    return bytes;
}

void CheckHeaderFields(const LegacyDiskHeader& header) {
    // Must stay ahead of the block count check, which divides by the block size.
    if (header.blockSize == 0) Corrupt("block size is 0");
    if (header.blockSize < minimumBlockSize) Corrupt("block size below 16 bytes");
    if (header.blockSize > maximumBlockSize) Corrupt("block size above 1048576 bytes");
    if (header.blockCount == 0) Corrupt("block count is 0");
    // Dividing avoids the overflow that multiplying could cause. Once this passes, headerSize plus
    // blockCount * blockSize fits in 64 bits; with 16-byte blocks the largest count is 2^60 - 33.
    if (header.blockCount > (std::numeric_limits<std::uint64_t>::max() - headerSize) / header.blockSize) {
        Corrupt("block count too large");
    }
    if (header.iterations < minimumIterations || header.iterations > maximumIterations) {
        Corrupt("iteration count out of range");
    }
}

LegacyDiskHeader DecodeHeader(const std::uint8_t* bytes, std::uint32_t available, std::uint64_t fileSize) {
    // The length test comes first so that the comparison never reads past the bytes available. A
    // file under 8 bytes is thus a bad format, not a truncated disk.
    if (available < headerMagic.size() || !std::equal(headerMagic.begin(), headerMagic.end(), bytes)) {
        throw LegacyDiskError(errorBadFormat, "Not an older-format disk");
    }
    if (available < headerSize || fileSize < headerSize) {
        throw LegacyDiskError(errorHandleEof, "Older-format disk truncated within its header");
    }
    // Tested before the other fields, so a disk of another version is reported as unsupported and
    // not as corrupt.
    if (Load<std::uint32_t>(bytes, versionOffset) != formatVersion) {
        throw LegacyDiskError(errorNotSupported, "Unsupported older-format version");
    }
    if (Load<std::uint32_t>(bytes, dataOffsetOffset) != headerSize) Corrupt("data offset is not 512");
    LegacyDiskHeader header;
    header.blockSize = Load<std::uint32_t>(bytes, blockSizeOffset);
    header.iterations = Load<std::uint32_t>(bytes, iterationsOffset);
    header.blockCount = Load<std::uint64_t>(bytes, blockCountOffset);
    std::copy_n(bytes + diskIdOffset, header.diskId.size(), header.diskId.begin());
    header.lastDriveLetter = static_cast<char>(bytes[driveLetterOffset]);
    std::copy_n(bytes + saltOffset, header.salt.size(), header.salt.begin());
    std::copy_n(bytes + verifierOffset, header.verifier.size(), header.verifier.begin());
    CheckHeaderFields(header);
    // Neither side can wrap: the file is known to hold 512 bytes, and CheckHeaderFields has
    // bounded the product. Four blocks of 512 bytes need a file of at least 2560 bytes; a longer
    // file is accepted.
    if (fileSize - headerSize < header.DataSize()) {
        throw LegacyDiskError(errorHandleEof, "Older-format disk truncated: its blocks need " +
                                                  std::to_string(header.DataSize()) + " bytes, the file holds " +
                                                  std::to_string(fileSize - headerSize));
    }
    return header;
}

}  // namespace encryption::legacy_disk
