// The sizes a new crypto disk may have: no smaller than NTFS can be formatted
// on, and no larger than the file system that will hold it has free, unless
// the user says with --sparse that the disk is meant to outgrow it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "failure_message.h"

namespace cryptodisk {

// The size of a disk is that of its container file, header included. mkntfs
// refuses the volume of a 1 MiB disk; 2 MiB leaves room for its metadata.
inline constexpr std::uint64_t minimumFormattableSize = std::uint64_t(2) << 20;

// "4 MiB", "1.5 GiB"
std::string SizeInWords(std::uint64_t size);
// Throws UsageError below the minimum.
void CheckFormattable(std::uint64_t size);
// The refusal of a volume of `size` bytes at `path`, when it does not fit.
std::optional<FailureMessage> CheckFreeSpace(const std::string& path, std::uint64_t size);
// The size of the container file at `path`, when it is one.
std::optional<std::uint64_t> DiskSizeOf(const std::string& path);
// Whether the file system that holds `path` has no block left.
bool FileSystemFull(const std::string& path);

}  // namespace cryptodisk
