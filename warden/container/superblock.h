// The superblock: what a container is and how its volume is keyed.
//
//   0  magic "ZELVAULT"          8
//   8  format version            u32
//  12  header size (8192)        u32
//  16  sector size (512)         u32
//  20  flags (bit 0: key bound)  u32
//  24  volume size in bytes      u64
//  32  salt for key derivation   32
//  64  key check value           32 (zero until a key is bound)
//  96  SHA-256 of bytes 0-95     32
// The rest of the sector is zero.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "warden/container/container_layout.h"
#include "warden/crypto/container_keys.h"
#include "zel/result.h"

namespace encryption::warden {

struct Superblock {
    std::uint64_t volumeSize = 0;
    ContainerSalt salt{};
    bool keyBound = false;
    KeyCheckValue keyCheck{};

    bool operator==(const Superblock&) const = default;
};

std::array<unsigned char, superblockSize> EncodeSuperblock(const Superblock& superblock);

// eInvalidSize for fewer than superblockSize bytes, eInvalidSignature for
// another magic, eInvalidVersion for an unknown version, eBasesCorrupted for
// a failed checksum or impossible fields.
zel::result_t DecodeSuperblock(std::span<const unsigned char> bytes, Superblock* superblock);

}  // namespace encryption::warden
