// The baseline of the conversion benchmark: the older disk's blocks read from
// its file, decrypted with its key, re-encrypted sector by sector with
// AES-256-XTS under a new key and written to a new file after a header-sized
// gap, one part at a time, then synced. No module, host or service involved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace convert_bench {

// Returns the number of plain bytes moved; throws std::runtime_error.
std::uint64_t RunPlainPipeline(const std::filesystem::path& legacyFile, const std::string& password,
                               const std::filesystem::path& outputFile);

}  // namespace convert_bench
