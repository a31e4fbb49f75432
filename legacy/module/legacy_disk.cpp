/*
 * Opens an older-format disk file read-only and serves its blocks decrypted. Open checks the file
 * type, the header and the password in that order, and only then creates a LegacyDisk, so an
 * existing object has a checked header and a matching key. Read turns block numbers into file
 * offsets, fetches the bytes through ReadBytes and decrypts them in the caller's buffer. Failures
 * leave as LegacyDiskError with a Windows error number.
 */
#include "legacy_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "format/legacy_block_cipher.h"
#include "format/legacy_disk_error.h"
#include "win32/base.h"

namespace encryption::legacy_disk {
namespace {

constexpr std::uint32_t errorPathNotFound = 3;

[[noreturn]] void ThrowFromErrno(const std::string& what) {
    // Copied first, since building the message may change errno.
    const int error = errno;
    throw LegacyDiskError(ZelWin32ErrorFromErrno(error), what + ": " + std::strerror(error));
}

// A missing file is "file not found", a missing directory on its way "path not found".
[[noreturn]] void ThrowOpenFailure(const std::string& posixPath) {
    const int error = errno;
    if (error == ENOENT) {
        const auto slash = posixPath.find_last_of('/');
        // "/disks/a.dat" gives "/disks", and "/a.dat" gives "/".
        const std::string parent = slash == std::string::npos || slash == 0 ? "/" : posixPath.substr(0, slash);
        struct stat status {};
        if (::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            throw LegacyDiskError(errorPathNotFound, "Cannot open the disk file: its directory does not exist");
        }
    }
    // The stat call above may have overwritten errno, which ThrowFromErrno reads.
    errno = error;
    ThrowFromErrno("Cannot open the disk file");
}

}  // namespace

std::shared_ptr<LegacyDisk> LegacyDisk::Open(const std::string& posixPath, const SecureBytes& passwordUtf8) {
    // Without O_NONBLOCK a named pipe at the path would block the open for ever.
    zel::platform::UniqueFd file(::open(posixPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.Valid()) ThrowOpenFailure(posixPath);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) ThrowFromErrno("Cannot query the disk file");
    // A read-only open also succeeds on a directory or a named pipe, so the type has to be tested
    // here.
    if (!S_ISREG(status.st_mode)) throw LegacyDiskError(errorBadFormat, "Not an older-format disk: not a file");

    HeaderBytes bytes{};
    ssize_t available = 0;
    do {
        // A short file gives fewer than 512 bytes, which is no error at this point; DecodeHeader
        // decides from the count.
        available = ::pread(file.Get(), bytes.data(), bytes.size(), 0);
    } while (available < 0 && errno == EINTR);
    if (available < 0) ThrowFromErrno("Cannot read the disk header");
    const LegacyDiskHeader header =
        DecodeHeader(bytes.data(), static_cast<std::uint32_t>(available), static_cast<std::uint64_t>(status.st_size));

    auto key = std::make_unique<LegacyDiskKey>(passwordUtf8, header);
    if (!key->Verifies(header)) throw LegacyDiskError(errorWrongPassword, "Wrong password");
    return std::shared_ptr<LegacyDisk>(new LegacyDisk(std::move(file), header, std::move(key)));
}

LegacyDisk::LegacyDisk(zel::platform::UniqueFd file, const LegacyDiskHeader& header, std::unique_ptr<LegacyDiskKey> key)
    : file_(std::move(file)), header_(header), key_(std::move(key)) {}

LegacyDisk::~LegacyDisk() = default;

void LegacyDisk::FillMetaData(file_encryption::crypto_disk::LegacyDiskMetaData& metaData) const {
    // The caller must set recordSize before the call. Nothing is written when it is too small.
    if (metaData.recordSize < file_encryption::crypto_disk::legacyDiskMetaDataSize) {
        throw LegacyDiskError(errorInvalidParameter, "Meta data record too small");
    }
    metaData.blockSize = header_.blockSize;
    metaData.blockCount = header_.blockCount;
    metaData.lastDriveLetter = header_.lastDriveLetter;
    std::copy(header_.diskId.begin(), header_.diskId.end(), metaData.diskId);
}

std::uint32_t LegacyDisk::Read(std::uint64_t firstBlock, std::uint32_t blockCount, std::uint8_t* buffer) const {
    if (firstBlock >= header_.blockCount) throw LegacyDiskError(errorInvalidParameter, "First block beyond the disk");
    // Cuts the request at the end of the disk: with 10 blocks, 5 blocks from block 8 become 2. The
    // check above keeps the subtraction from wrapping. The buffer must have room for this many
    // whole blocks.
    const std::uint64_t wanted = std::min<std::uint64_t>(blockCount, header_.blockCount - firstBlock);
    // With 4096-byte blocks, block 3 starts at 512 + 12288 = 12800.
    const std::uint64_t offset = headerSize + firstBlock * header_.blockSize;
    // The division drops an incomplete last block, because a block can only be decrypted whole. If
    // 10000 bytes arrive with 4096-byte blocks, 2 blocks are returned and the remaining 1808 bytes
    // stay encrypted in the buffer.
    const std::uint64_t blocksRead = ReadBytes(buffer, wanted * header_.blockSize, offset) / header_.blockSize;
    // A request for 0 blocks is not an error and returns 0.
    if (blocksRead == 0 && wanted > 0) throw LegacyDiskError(errorHandleEof, "The disk file ends before the block");
    // A cipher per call keeps its changing tweak out of the object, so calls to Read share no
    // cipher state.
    LegacyBlockCipher cipher(key_->BlockKey(), LegacyBlockCipher::Direction::decrypt);
    cipher.Transform(buffer, firstBlock, blocksRead, header_.blockSize);
    return static_cast<std::uint32_t>(blocksRead);
}

std::uint64_t LegacyDisk::ReadBytes(std::uint8_t* buffer, std::uint64_t size, std::uint64_t offset) const {
    std::uint64_t done = 0;
    while (done < size) {
        // May return less than asked, hence the loop. The explicit offset leaves the descriptor's
        // file position alone, so reads do not disturb one another.
        const ssize_t count = ::pread(file_.Get(), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) ThrowFromErrno("Cannot read the disk file");
        // End of file: the short count goes back to Read, which decides whether it is a failure.
        if (count == 0) break;
        done += static_cast<std::uint64_t>(count);
    }
    return done;
}

}  // namespace encryption::legacy_disk
