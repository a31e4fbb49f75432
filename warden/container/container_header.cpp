/*
 * Builds a header from raw bytes and picks the meta slot in force. Damage to one superblock copy
 * or one meta slot is tolerated; parsing fails when both of a pair are unusable or the sizes
 * disagree.
 */
#include "warden/container/container_header.h"

namespace encryption::warden {

// Returns 0 when both slots are empty, so NextSequence() needs a parsed or newly filled header.
// Equal sequences also give 0.
std::size_t ContainerHeader::CurrentSlot() const {
    if (!slots[1]) return 0;
    if (!slots[0]) return 1;
    return slots[1]->sequence > slots[0]->sequence ? 1 : 0;
}

namespace {

zel::result_t ParseSuperblocks(std::span<const unsigned char> header, Superblock* superblock) {
    const zel::result_t primary = DecodeSuperblock(header.subspan(superblockOffsets[0], superblockSize), superblock);
    if (zel::Succeeded(primary)) return primary;
    const zel::result_t backup = DecodeSuperblock(header.subspan(superblockOffsets[1], superblockSize), superblock);
    return zel::Succeeded(backup) ? backup : primary;
}

}  // namespace

zel::result_t ParseContainerHeader(std::span<const unsigned char> header, std::uint64_t fileSize,
                                   ContainerHeader* parsed) {
    if (header.size() < headerSize || fileSize < headerSize) return zel::eInvalidSize;
    ContainerHeader result;
    if (const zel::result_t status = ParseSuperblocks(header, &result.superblock); zel::Failed(status)) return status;
    // The size test above keeps this subtraction from wrapping.
    if (fileSize - headerSize != result.superblock.volumeSize) return zel::eInvalidSize;
    for (std::size_t index = 0; index < result.slots.size(); ++index) {
        MetaSlot slot;
        // A slot that doesn't decode is left empty instead of failing the parse.
        if (zel::Succeeded(DecodeMetaSlot(header.subspan(metaSlotOffsets[index], metaSlotSize), &slot)))
            result.slots[index] = std::move(slot);
    }
    if (!result.slots[0] && !result.slots[1]) return zel::eMetaInformationNotFound;
    *parsed = std::move(result);
    return zel::sOk;
}

}  // namespace encryption::warden
