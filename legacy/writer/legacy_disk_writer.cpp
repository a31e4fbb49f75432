/*
 * Builds an encrypted disk file: a header first, then the source's data in whole blocks. The
 * constructor checks the options, and Write makes the header, derives the key from it and the
 * password, and encrypts one chunk after another. The output file counts as finished only after
 * Commit; any exception before that removes it. Source size, block count and the bytes still to
 * read must agree, since the loop runs by blocks but reads plain bytes.
 */
#include "legacy_disk_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/rand.h>

#include "format/legacy_block_cipher.h"
#include "format/legacy_disk_error.h"
#include "format/legacy_disk_key.h"
#include "zel_platform/unique_fd.h"

namespace encryption::legacy_disk {
namespace {

constexpr std::uint32_t errorFileExists = 80;
// Blocks are encrypted and written about one mebibyte at a time.
constexpr std::uint64_t chunkBytes = 1048576;

// Copies errno first, because building the message may change it. Only an existing file gets its
// own error code.
[[noreturn]] void ThrowFromErrno(const std::string& what) {
    const int error = errno;
    throw LegacyDiskError(error == EEXIST ? errorFileExists : errorGeneralFailure, what + ": " + std::strerror(error));
}

void RandomBytes(std::uint8_t* bytes, std::size_t size) {
    if (RAND_bytes(bytes, static_cast<int>(size)) != 1) throw LegacyDiskError(errorGeneralFailure, "No random bytes");
}

// The file being written; removed again unless Commit was reached.
class OutputFile final {
public:
    // O_EXCL refuses an existing path. The throw then leaves the object unconstructed, so the
    // destructor does not run and cannot unlink the file that was already there.
    explicit OutputFile(const std::string& path)
        : path_(path), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
        if (!file_.Valid()) ThrowFromErrno("Cannot create '" + path + "'");
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        file_.Reset();
        if (!committed_) ::unlink(path_.c_str());
    }
    // write may take only part of the bytes, so the loop goes on from where it stopped, and
    // repeats a call interrupted by a signal.
    void Write(const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(file_.Get(), bytes, size);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) ThrowFromErrno("Cannot write '" + path_ + "'");
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    // The flag is set last: if flushing or closing fails, the destructor still removes the file.
    void Commit() {
        if (::fsync(file_.Get()) != 0) ThrowFromErrno("Cannot flush '" + path_ + "'");
        if (file_.Close() != 0) ThrowFromErrno("Cannot close '" + path_ + "'");
        committed_ = true;
    }

private:
    std::string path_;
    zel::platform::UniqueFd file_;
    bool committed_ = false;
};

}  // namespace

LegacyDiskWriter::LegacyDiskWriter(const LegacyDiskWriterOptions& options) : options_(options) {
    LegacyDiskHeader probe;
    probe.blockSize = options.blockSize;
    probe.iterations = options.iterations;
    probe.blockCount = 1;
    CheckHeaderFields(probe);
    const char letter = options.lastDriveLetter;
    if (letter != 0 && !(letter >= 'A' && letter <= 'Z')) {
        throw LegacyDiskError(errorInvalidParameter, "The drive letter must be A to Z");
    }
}

LegacyDiskHeader LegacyDiskWriter::NewHeader(std::uint64_t dataSize) const {
    LegacyDiskHeader header;
    header.blockSize = options_.blockSize;
    header.iterations = options_.iterations;
    // Rounds up to whole blocks: 1000 bytes at 512 give (1000 + 511) / 512 = 2.
    header.blockCount = (dataSize + options_.blockSize - 1) / options_.blockSize;
    header.lastDriveLetter = options_.lastDriveLetter;
    if (options_.diskId) {
        header.diskId = *options_.diskId;
    } else {
        RandomBytes(header.diskId.data(), header.diskId.size());
    }
    RandomBytes(header.salt.data(), header.salt.size());
    // Checks again, now with the real block count.
    CheckHeaderFields(header);
    return header;
}

LegacyDiskHeader LegacyDiskWriter::Write(const std::string& outputPath, const SecureBytes& passwordUtf8,
                                         DiskDataSource& source) const {
    LegacyDiskHeader header = NewHeader(source.Size());
    // The key takes the header with its salt already drawn, and the verifier must be in the header
    // before it is encoded. Both come before the output file is created, so a failure here leaves
    // nothing on disk.
    const LegacyDiskKey key(passwordUtf8, header);
    header.verifier = key.Verifier(header);

    OutputFile output(outputPath);
    const HeaderBytes headerBytes = EncodeHeader(header);
    output.Write(headerBytes.data(), headerBytes.size());

    LegacyBlockCipher cipher(key.BlockKey(), LegacyBlockCipher::Direction::encrypt);
    // At 512 bytes a chunk is 2048 blocks. The minimum of 1 keeps the loop moving if a block is
    // larger than a chunk.
    const std::uint64_t blocksPerChunk = std::max<std::uint64_t>(1, chunkBytes / header.blockSize);
    std::vector<std::uint8_t> chunk;
    std::uint64_t remaining = source.Size();
    for (std::uint64_t block = 0; block < header.blockCount; block += blocksPerChunk) {
        const std::uint64_t blocks = std::min(blocksPerChunk, header.blockCount - block);
        // Zeroing the whole chunk is what pads the last block: 1000 bytes fill a chunk of 1024,
        // and the 24 zeros left are encrypted too.
        chunk.assign(blocks * header.blockSize, 0);
        const std::uint64_t plain = std::min<std::uint64_t>(remaining, chunk.size());
        source.Read(chunk.data(), plain);
        remaining -= plain;
        // Passes the block's number on the disk, not in the chunk, so the result does not depend
        // on the chunk size.
        cipher.Transform(chunk.data(), block, blocks, header.blockSize);
        output.Write(chunk.data(), chunk.size());
    }
    output.Commit();
    return header;
}

}  // namespace encryption::legacy_disk
