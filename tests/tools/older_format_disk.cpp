/*
 * Makes an older-format disk image at a given path by handing the password and a generated data
 * pattern to the legacy disk writer.
 */
#include "older_format_disk.h"

#include <algorithm>

#include "legacy_disk_writer.h"

namespace tools_test {

void WriteOlderFormatDisk(const std::string& path, const std::string& password, std::size_t dataBytes) {
    encryption::legacy_disk::LegacyDiskWriterOptions options;
    options.iterations = 1000;
    encryption::legacy_disk::SecureBytes secret(password.size());
    // Copies exactly password.size() bytes, without a terminating null.
    std::copy(password.begin(), password.end(), secret.data());
    auto source = encryption::legacy_disk::DiskDataSource::FromPattern("offset", dataBytes);
    encryption::legacy_disk::LegacyDiskWriter(options).Write(path, secret, *source);
}

}  // namespace tools_test
