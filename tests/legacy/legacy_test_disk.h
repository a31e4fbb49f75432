// Older-format disks for the tests, written in a temporary directory of
// their own with the writer library (a low iteration count keeps them quick).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk_data_source.h"
#include "format/legacy_disk_header.h"
#include "legacy_disk_writer.h"

namespace legacy_test {

namespace legacy = encryption::legacy_disk;

// Gives the tests throwaway disk files with predictable contents. WriteTestDisk turns a
// TestDiskOptions into a file through the writer library, and OffsetPattern computes the plain
// bytes to expect at a position of a disk with the default pattern. TemporaryDirectory owns the
// place where the files lie and deletes it at the end, so it has to outlive their use.
// WindowsPathOf gives the path form that the module and the reader are called with.
inline legacy::SecureBytes Utf8(const std::string& text) {
    legacy::SecureBytes bytes;
    bytes.reserve(text.size());
    for (const char character : text) bytes.push_back(static_cast<std::uint8_t>(character));
    return bytes;
}

// The defaults make a disk of 8 * 512 = 4096 plain bytes. Tests rely on them, for instance on the
// password and on the letter 'K', so a change here reaches many expectations.
struct TestDiskOptions {
    std::uint32_t blockSize = 512;
    std::uint64_t blockCount = 8;
    std::string password = "correct horse";
    std::string pattern = "offset";
    char lastDriveLetter = 'K';
    legacy::DiskId diskId = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
};

class TemporaryDirectory final {
public:
    TemporaryDirectory() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a string of its
        // own that it may change.
        std::string pattern = (std::filesystem::temp_directory_path() / "legacy-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Two copies would both delete the same directory.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline legacy::LegacyDiskHeader WriteTestDisk(const std::filesystem::path& path, const TestDiskOptions& options = {}) {
    legacy::LegacyDiskWriterOptions writerOptions;
    writerOptions.blockSize = options.blockSize;
    writerOptions.iterations = legacy::minimumIterations;
    writerOptions.diskId = options.diskId;
    writerOptions.lastDriveLetter = options.lastDriveLetter;
    const legacy::LegacyDiskWriter writer(writerOptions);
    // The writer is not told a block count: it shows only in the length of the source, 4096 bytes
    // for eight blocks of 512.
    auto source = legacy::DiskDataSource::FromPattern(options.pattern, options.blockCount * options.blockSize);
    return writer.Write(path.string(), Utf8(options.password), *source);
}

// The "offset" pattern's bytes [offset, offset + size).
inline std::vector<unsigned char> OffsetPattern(std::uint64_t offset, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t index = 0; index < size; ++index) bytes[index] = legacy::OffsetPatternByte(offset + index);
    return bytes;
}

// "Z:\tmp\x" for "/tmp/x": Z: names the root directory.
inline std::u16string WindowsPathOf(const std::filesystem::path& path) {
    // The path must be absolute: its leading slash becomes the backslash after the colon.
    std::u16string windowsPath = u"Z:";
    for (const char character : path.string()) windowsPath += character == '/' ? u'\\' : char16_t(character);
    return windowsPath;
}

inline void WriteFile(const std::filesystem::path& path, const void* bytes, std::size_t size) {
    // Old contents are dropped, so a size of 0 leaves an empty file.
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

}  // namespace legacy_test
