// Any file content either decodes to a header whose fields are in range and
// whose blocks fit the file, or is refused with a LegacyDiskError; a decoded
// header encodes back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/legacy_disk_error.h"
#include "format/legacy_disk_header.h"

using namespace encryption::legacy_disk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto available = static_cast<std::uint32_t>(std::min<std::size_t>(size, headerSize));
    LegacyDiskHeader header;
    try {
        header = DecodeHeader(data, available, size);
    } catch (const LegacyDiskError&) {
        return 0;
    }
    if (header.blockSize < minimumBlockSize || header.blockSize > maximumBlockSize || header.blockCount == 0 ||
        header.DataSize() > size - headerSize) {
        std::abort();
    }
    const HeaderBytes encoded = EncodeHeader(header);
    // Only the fields the format defines come back; reserved bytes are written as zeros.
    if (std::memcmp(encoded.data(), data, 49) != 0) std::abort();
    if (std::memcmp(encoded.data() + 56, data + 56, 64) != 0) std::abort();
    return 0;
}
