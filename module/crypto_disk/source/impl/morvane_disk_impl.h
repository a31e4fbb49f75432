// MorvaneDiskImpl: one opened older-format disk and its reader. It keeps the
// manager (and so the legacy module) alive and closes the disk handle when
// its last reference goes.
#pragma once

#include <cstdint>
#include <utility>

#include "encryption/crypto_disk/legacy_module.h"
#include "encryption/crypto_disk/morvane_disk.h"
#include "encryption/crypto_disk/read_disk.h"
#include "frame/object.h"
#include "impl/readdisk_manager_impl.h"

namespace encryption::file_encryption::crypto_disk {

// Closes an open disk handle through the module's CloseDisk.
class LegacyDiskHandle final {
public:
    LegacyDiskHandle(std::uint32_t handle, LegacyCloseDiskFunction closeDisk) noexcept
        : handle_(handle), closeDisk_(closeDisk) {}
    LegacyDiskHandle(LegacyDiskHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, 0)), closeDisk_(other.closeDisk_) {}
    LegacyDiskHandle& operator=(LegacyDiskHandle&&) = delete;
    ~LegacyDiskHandle() {
        if (handle_ && closeDisk_) closeDisk_(handle_);
    }
    std::uint32_t Get() const noexcept { return handle_; }

private:
    std::uint32_t handle_;
    LegacyCloseDiskFunction closeDisk_;
};

class MorvaneDiskImpl : public zel::Implements<IMorvaneDisk, IReadDisk>, public zel::TracerProvider {
public:
    using Interfaces = zel::Interfaces<IMorvaneDisk, IReadDisk>;

    // Takes over `handle` (closed again when construction fails) and reads the
    // meta data through the module. Throws CheckResultFailedException with the mapped Windows error, or for
    // a disk this reader cannot hold (more than 4294967295 blocks, blocks
    // above 1048576 bytes) 0x8000005C; CheckFailedException for a block size
    // or count of 0.
    MorvaneDiskImpl(zel::IServiceLocator* locator, zel::Ref<MorvaneDiskManagerImpl> manager, LegacyDiskHandle&& handle,
                    LegacyGetDiskMetaDataFunction getDiskMetaData, LegacyReadDiskFunction readDisk);

    // IMorvaneDisk
    zel::result_t GetDiskSize(std::uint64_t* size) override;
    zel::result_t GetDiskMetaData(CryptoDiskSettings* settings) override;
    zel::result_t GetDiskReader(IReadDisk** reader) override;

    // IReadDisk
    zel::result_t Rewind() override;
    zel::result_t ReadNextPart(zel::ByteVector* buffer, std::uint32_t* progress) override;

    static constexpr std::uint32_t partSize = 1048576;

protected:
    ~MorvaneDiskImpl() = default;

private:
    void ReadMetaData(LegacyGetDiskMetaDataFunction getDiskMetaData);
    zel::result_t ReadPart(zel::ByteVector& buffer, std::uint32_t& progress);

    // Declared first so that the handle is closed while the module is loaded.
    zel::Ref<MorvaneDiskManagerImpl> manager_;
    LegacyDiskHandle handle_;
    LegacyReadDiskFunction readDisk_;
    LegacyDiskMetaData metaData_{};
    std::uint32_t position_ = 0;
    std::uint64_t readerBlockCount_ = 0;
    std::uint32_t readerBlockSize_ = 0;
    std::uint32_t blocksPerPart_ = 0;
};

}  // namespace encryption::file_encryption::crypto_disk
