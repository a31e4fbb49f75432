// Writes an older-format disk from plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "disk_data_source.h"
#include "format/legacy_disk_header.h"
#include "format/secure_bytes.h"

namespace encryption::legacy_disk {

struct LegacyDiskWriterOptions {
    std::uint32_t blockSize = 512;
    std::uint32_t iterations = 600000;
    std::optional<DiskId> diskId;  // a random one when not given
    char lastDriveLetter = 0;      // 'A' to 'Z', or 0 for none
};

class LegacyDiskWriter final {
public:
    // Throws LegacyDiskError(errorFileCorrupt / errorInvalidParameter) for
    // options the format cannot hold.
    explicit LegacyDiskWriter(const LegacyDiskWriterOptions& options);

    // Creates `outputPath` (never replaces an existing file) holding the data
    // of `source`, its last block filled up with zeros. On failure the partly
    // written file is removed. Returns the header written. Throws LegacyDiskError.
    LegacyDiskHeader Write(const std::string& outputPath, const SecureBytes& passwordUtf8,
                           DiskDataSource& source) const;

private:
    LegacyDiskHeader NewHeader(std::uint64_t dataSize) const;

    LegacyDiskWriterOptions options_;
};

}  // namespace encryption::legacy_disk
