// Any bytes as the start of a container file. When the input reaches past
// the header, its last byte chooses whether the file size agrees with the
// superblock's volume size, so that both the size check and the meta slots
// behind it are reached.
#include <cstddef>
#include <cstdint>
#include <span>

#include "warden/container/container_header.h"
#include "warden/util/little_endian.h"

using namespace encryption::warden;

namespace {

std::uint64_t FileSizeFor(std::span<const unsigned char> input) {
    if (input.size() <= headerSize || (input.back() & 1) == 0) return input.size();
    return headerSize + LoadLittleEndian<std::uint64_t>(input, 24);
}

void CheckRoundTrip(const ContainerHeader& header) {
    const auto encoded = EncodeSuperblock(header.superblock);
    Superblock decoded;
    if (DecodeSuperblock(encoded, &decoded) != zel::sOk || !(decoded == header.superblock)) __builtin_trap();
    const auto& current = header.slots[header.CurrentSlot()];
    if (!current) __builtin_trap();
    zel::ByteVector slot;
    MetaSlot again;
    if (EncodeMetaSlot(current->sequence, current->blob, &slot) != zel::sOk ||
        DecodeMetaSlot(slot, &again) != zel::sOk || again.blob != current->blob)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    Superblock superblock;
    DecodeSuperblock(input, &superblock);
    MetaSlot slot;
    DecodeMetaSlot(input, &slot);
    ContainerHeader header;
    if (ParseContainerHeader(input, FileSizeFor(input), &header) == zel::sOk) CheckRoundTrip(header);
    return 0;
}
