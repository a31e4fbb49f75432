/*
 * Holds the size rules for a new disk and the helpers that word them. The checks compare a byte
 * count with the NTFS minimum or with the free space of the file system, and use SizeInWords for
 * the message. The file system questions about a path are put to its parent directory, as the
 * container itself need not exist yet.
 */
#include "volume_size.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "command_line.h"
#include "failure_report.h"

namespace cryptodisk {

std::string SizeInWords(std::uint64_t size) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    double value = double(size);
    // Stops at PiB, the last unit, however large the value.
    while (unit + 1 < std::size(units) && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Whole values print without a decimal: 4194304 becomes "4 MiB", while 1536 becomes "1.5 KiB".
    if (unit == 0 || value == double(std::uint64_t(value)))
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value), units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

void CheckFormattable(std::uint64_t size) {
    if (size < minimumFormattableSize)
        throw UsageError("A crypto disk of " + SizeInWords(size) + " is too small for NTFS; the smallest is " +
                         SizeInWords(minimumFormattableSize) + " (--size 2M)");
}

std::optional<FailureMessage> CheckFreeSpace(const std::string& path, std::uint64_t size) {
    const std::string directory = std::filesystem::path(path).parent_path().string();
    struct statvfs status {};
    if (::statvfs(directory.c_str(), &status) != 0) return std::nullopt;  // the module names what is wrong
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize: 1000 blocks of 4096 make 4096000 bytes. The cast makes the product 64 bits
    // wide.
    const std::uint64_t available = std::uint64_t(status.f_bavail) * status.f_frsize;
    if (size <= available) return std::nullopt;
    return FailureMessage{SizeInWords(size) + " is more than the " + SizeInWords(available) +
                              " free on the file system at " + FileSystemOf(path) + ", which would hold " + path +
                              "; give --sparse to create it anyway (it takes space only as it fills)",
                          "", exitNoSpace};
}

std::optional<std::uint64_t> DiskSizeOf(const std::string& path) {
    struct stat status {};
    // stat follows a link to the file it names; a directory or a device has no answer.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return std::uint64_t(status.st_size);
}

bool FileSystemFull(const std::string& path) {
    struct statvfs status {};
    const std::string directory = std::filesystem::path(path).parent_path().string();
    // A path that cannot be examined answers false, so "full" is claimed only when it was
    // measured.
    return ::statvfs(directory.c_str(), &status) == 0 && status.f_bavail == 0;
}

}  // namespace cryptodisk
