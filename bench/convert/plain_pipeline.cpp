/*
 * Moves the contents of an older disk into a new file in a single thread, as a lower bound to
 * compare a real conversion with. The header is decoded and the password verified first, so a
 * wrong password ends the run before any output exists. After that one buffer goes round a loop:
 * read, decrypt in place, encrypt in place, write. Block numbers drive the decryption and 512-byte
 * sector numbers the encryption, both counted from the start of the plain data. Every failure is
 * thrown as an exception, and descriptors and the cipher context are released by their owners.
 */
#include "plain_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "format/legacy_block_cipher.h"
#include "format/legacy_disk_header.h"
#include "format/legacy_disk_key.h"
#include "legacy_test_disk.h"
#include "zel_platform/unique_fd.h"

namespace convert_bench {
namespace {

namespace legacy = encryption::legacy_disk;

constexpr std::size_t partSize = 1 << 20;
constexpr std::size_t sectorSize = 512;
// The output leaves this many bytes unwritten at its start; they read back as zeros.
constexpr std::uint64_t containerHeaderSize = 8192;

zel::platform::UniqueFd OpenFile(const std::filesystem::path& path, int flags) {
    // The mode 0600 takes effect only when the flags include O_CREAT, as they do for the output
    // file.
    zel::platform::UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!file.Valid()) throw std::runtime_error("cannot open " + path.string());
    return file;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// AES-256-XTS over 512-byte sectors, the sector number as tweak.
class SectorEncryptor final {
public:
    SectorEncryptor() : context_(EVP_CIPHER_CTX_new()) {
        // XTS takes two AES-256 keys, hence the 64 random bytes. The key is drawn anew for each
        // encryptor and not stored elsewhere, so the output serves for timing only.
        if (!context_ || RAND_bytes(key_, sizeof(key_)) != 1 ||
            EVP_EncryptInit_ex(context_.get(), EVP_aes_256_xts(), nullptr, key_, nullptr) != 1)
            throw std::runtime_error("XTS setup failed");
    }

    // Encrypts in place. The length must be a multiple of 512, because each step processes a full
    // sector.
    void Encrypt(unsigned char* data, std::size_t length, std::uint64_t firstSector) {
        for (std::size_t offset = 0; offset < length; offset += sectorSize) {
            unsigned char tweak[16] = {};
            const std::uint64_t sector = firstSector + offset / sectorSize;
            // The sector number is stored with its lowest byte first and the upper eight bytes
            // stay zero: sector 0x0102 gives the bytes 02 01 00 and so on.
            for (int index = 0; index < 8; ++index) tweak[index] = static_cast<unsigned char>(sector >> (8 * index));
            int written = 0;
            // The null cipher and key keep those set in the constructor, so only the tweak changes
            // and the key schedule is not computed again for each sector.
            if (EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, tweak) != 1 ||
                EVP_EncryptUpdate(context_.get(), data + offset, &written, data + offset, sectorSize) != 1)
                throw std::runtime_error("XTS encryption failed");
        }
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context_;
    unsigned char key_[64];
};

void ReadExactly(int descriptor, unsigned char* buffer, std::size_t length, std::uint64_t offset) {
    // A partial read counts as a failure just like an error; there is no retry.
    if (::pread(descriptor, buffer, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
        throw std::runtime_error("short read");
}

}  // namespace

std::uint64_t RunPlainPipeline(const std::filesystem::path& legacyFile, const std::string& password,
                               const std::filesystem::path& outputFile) {
    const zel::platform::UniqueFd input = OpenFile(legacyFile, O_RDONLY);
    std::uint8_t headerBytes[legacy::headerSize];
    ReadExactly(input.Get(), headerBytes, sizeof(headerBytes), 0);
    const legacy::LegacyDiskHeader header =
        legacy::DecodeHeader(headerBytes, sizeof(headerBytes), std::filesystem::file_size(legacyFile));
    const legacy::LegacyDiskKey key(legacy_test::Utf8(password), header);
    if (!key.Verifies(header)) throw std::runtime_error("wrong password");
    legacy::LegacyBlockCipher decryptor(key.BlockKey(), legacy::LegacyBlockCipher::Direction::decrypt);
    SectorEncryptor encryptor;

    const zel::platform::UniqueFd output = OpenFile(outputFile, O_WRONLY | O_CREAT | O_EXCL);
    const std::uint64_t plainSize = std::uint64_t{header.blockSize} * header.blockCount;
    // 4096-byte blocks give 256 blocks per part. A block larger than 1 MiB would give 0 and the
    // loop would not advance, hence the minimum of 1.
    const std::uint64_t blocksPerPart = std::max<std::uint64_t>(1, partSize / header.blockSize);
    std::vector<unsigned char> part;
    for (std::uint64_t block = 0; block < header.blockCount; block += blocksPerPart) {
        // The last part may hold fewer blocks; 300 blocks at 256 per part make parts of 256 and
        // 44.
        const std::uint64_t blocks = std::min(blocksPerPart, header.blockCount - block);
        const std::uint64_t offset = block * header.blockSize;
        part.resize(blocks * header.blockSize);
        ReadExactly(input.Get(), part.data(), part.size(), legacy::headerSize + offset);
        decryptor.Transform(part.data(), block, blocks, header.blockSize);
        // The tweak follows the position in the plain data, not in either file. With 4096-byte
        // blocks the second part starts at block 256, offset 1048576 and sector 2048, and is
        // written at 1048576 + 8192 = 1056768.
        encryptor.Encrypt(part.data(), part.size(), offset / sectorSize);
        if (::pwrite(output.Get(), part.data(), part.size(), static_cast<off_t>(containerHeaderSize + offset)) !=
            static_cast<ssize_t>(part.size()))
            throw std::runtime_error("short write");
    }
    // Syncing inside the measured call charges the pipeline for bringing its data to the disk, not
    // just into the page cache.
    if (::fsync(output.Get()) != 0) throw std::runtime_error("fsync failed");
    return plainSize;
}

}  // namespace convert_bench
