// The parsed header of a container file: the superblock in force and both
// meta slots.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "warden/container/meta_slot.h"
#include "warden/container/superblock.h"
#include "zel/result.h"

namespace encryption::warden {

struct ContainerHeader {
    Superblock superblock;
    // A slot that was never written or fails its checksum is empty.
    std::array<std::optional<MetaSlot>, 2> slots;

    // The index of the slot with the newest valid meta blob.
    std::size_t CurrentSlot() const;
    // The slot the next meta blob goes to: the one that is not current.
    std::size_t NextSlot() const { return 1 - CurrentSlot(); }
    std::uint64_t NextSequence() const { return slots[CurrentSlot()]->sequence + 1; }
};

// Parses the first headerSize bytes of a container file whose size is
// `fileSize`. The primary superblock is used when it is valid, else the
// backup; when neither is, the primary's error is the result. eInvalidSize
// for a short header or a file size that is not headerSize plus the volume
// size, eMetaInformationNotFound when no meta slot is readable.
zel::result_t ParseContainerHeader(std::span<const unsigned char> header, std::uint64_t fileSize,
                                   ContainerHeader* parsed);

}  // namespace encryption::warden
