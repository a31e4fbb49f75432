// A meta slot: one copy of the meta blob with its sequence number.
//
//   0  magic "ZELMETA1"                          8
//   8  sequence number (higher is newer)         u64
//  16  blob length                               u32
//  20  reserved, zero                            u32
//  24  SHA-256 of bytes 0-23 and the blob        32
//  56  the blob, then zero up to the slot's end
#pragma once

#include <cstdint>
#include <span>

#include "warden/container/container_layout.h"
#include "zel/result.h"
#include "zel/string.h"

namespace encryption::warden {

struct MetaSlot {
    std::uint64_t sequence = 0;
    zel::ByteVector blob;
};

// eInvalidSize for a blob larger than maximumMetaSize. `out` is metaSlotSize
// bytes.
zel::result_t EncodeMetaSlot(std::uint64_t sequence, std::span<const unsigned char> blob, zel::ByteVector* out);

// eInvalidSize for fewer than metaSlotSize bytes, eMetaInformationNotFound
// for a slot that was never written or does not pass its checksum.
zel::result_t DecodeMetaSlot(std::span<const unsigned char> bytes, MetaSlot* slot);

}  // namespace encryption::warden
