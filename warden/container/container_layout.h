// The container file: an 8192-byte header, then the encrypted volume.
//
//   sector 0       superblock, primary copy
//   sector 1       superblock, backup copy (rewritten after the primary)
//   sectors 2-8    meta slot 0
//   sectors 9-15   meta slot 1
//   8192 ...       the volume, AES-256-XTS per 512-byte sector, sector 0 first
//
// No two of these regions share a sector, so a torn write damages only the
// region being written. All integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace encryption::warden {

inline constexpr std::size_t headerSize = 8192;
inline constexpr std::size_t headerSectorSize = 512;
inline constexpr std::uint32_t formatVersion = 1;
inline constexpr std::array<unsigned char, 8> containerMagic = {'Z', 'E', 'L', 'V', 'A', 'U', 'L', 'T'};
inline constexpr std::array<unsigned char, 8> metaSlotMagic = {'Z', 'E', 'L', 'M', 'E', 'T', 'A', '1'};

inline constexpr std::size_t superblockSize = headerSectorSize;
inline constexpr std::array<std::uint64_t, 2> superblockOffsets = {0, 512};

inline constexpr std::size_t metaSlotSize = 7 * headerSectorSize;
inline constexpr std::array<std::uint64_t, 2> metaSlotOffsets = {1024, 1024 + metaSlotSize};
inline constexpr std::size_t metaSlotPreambleSize = 56;
// The largest meta blob a container stores.
inline constexpr std::size_t maximumMetaSize = metaSlotSize - metaSlotPreambleSize;

static_assert(metaSlotOffsets[1] + metaSlotSize == headerSize);

}  // namespace encryption::warden
