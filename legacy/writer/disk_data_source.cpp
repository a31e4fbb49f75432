/*
 * Supplies plain bytes strictly in sequence, from a file or from a generated pattern. The two
 * factories choose the source and report bad input by throwing, before the first Read. Each source
 * fixes its size when it is made and moves its own position forward with each Read, so one object
 * serves a single pass.
 */
#include "disk_data_source.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "format/legacy_disk_error.h"

namespace encryption::legacy_disk {
namespace {

class FileSource final : public DiskDataSource {
public:
    // Learns the size by seeking to the end, then returns to the start for the first Read. An
    // input that cannot seek, such as a pipe, fails the last check.
    explicit FileSource(const std::string& path) : stream_(path, std::ios::binary) {
        if (!stream_) throw LegacyDiskError(2, "Cannot open the data file '" + path + "'");
        stream_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(stream_.tellg());
        stream_.seekg(0);
        if (!stream_) throw LegacyDiskError(errorInvalidParameter, "The data file '" + path + "' is not seekable");
    }
    std::uint64_t Size() const override { return size_; }
    void Read(std::uint8_t* buffer, std::size_t size) override {
        stream_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
        // A file that shrank after it was measured gives fewer bytes than asked; that is an error,
        // not a short result.
        if (static_cast<std::size_t>(stream_.gcount()) != size) {
            throw LegacyDiskError(errorHandleEof, "The data file ended early");
        }
    }

private:
    std::ifstream stream_;
    std::uint64_t size_ = 0;
};

class PatternSource final : public DiskDataSource {
public:
    enum class Kind { zero, offset, byte };
    PatternSource(Kind kind, std::uint8_t fill, std::uint64_t size) : kind_(kind), fill_(fill), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    void Read(std::uint8_t* buffer, std::size_t size) override {
        switch (kind_) {
            case Kind::zero:
                std::memset(buffer, 0, size);
                break;
            case Kind::byte:
                std::memset(buffer, fill_, size);
                break;
            case Kind::offset:
                // Counts from the start of the whole source, so the pattern runs on unbroken
                // however the reads are split.
                for (std::size_t index = 0; index < size; ++index) buffer[index] = OffsetPatternByte(position_ + index);
                break;
        }
        position_ += size;
    }

private:
    Kind kind_;
    std::uint8_t fill_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// Base 0 lets the prefix choose the number base, so 0x1F gives 31. The whole text must be used up:
// "12x" stops after two of three characters and is refused, as is 256.
std::uint8_t ParseFillByte(const std::string& text) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value > 0xFF) {
        throw LegacyDiskError(errorInvalidParameter, "Fill byte '" + text + "' is not a number from 0 to 255");
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// Takes byte number offset % 8 of the little-endian word that starts at or before the offset. For
// offset 257 the word is 256 and the shift 8 bits, giving 1; offset 256 gives 0.
std::uint8_t OffsetPatternByte(std::uint64_t offset) {
    const std::uint64_t word = offset & ~std::uint64_t{7};
    return static_cast<std::uint8_t>(word >> (8 * (offset & 7)));
}

std::unique_ptr<DiskDataSource> DiskDataSource::FromFile(const std::string& path) {
    return std::make_unique<FileSource>(path);
}

std::unique_ptr<DiskDataSource> DiskDataSource::FromPattern(const std::string& pattern, std::uint64_t size) {
    if (pattern == "zero") return std::make_unique<PatternSource>(PatternSource::Kind::zero, 0, size);
    if (pattern == "offset") return std::make_unique<PatternSource>(PatternSource::Kind::offset, 0, size);
    if (pattern.starts_with("byte:")) {
        return std::make_unique<PatternSource>(PatternSource::Kind::byte, ParseFillByte(pattern.substr(5)), size);
    }
    throw LegacyDiskError(errorInvalidParameter, "Unknown pattern '" + pattern + "' (zero, offset, byte:N)");
}

}  // namespace encryption::legacy_disk
