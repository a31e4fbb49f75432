/*
 * Presents a disk opened through the legacy module as a source of size, settings and data. The
 * constructor reads the metadata and refuses geometry that the reader cannot handle, so the later
 * arithmetic relies on those checks. GetDiskReader hands out this same object as the reader after
 * fixing the block counts, and ReadNextPart then delivers the data part by part until it answers
 * eAlreadyDone. The read position belongs to the object, so all users of the reader share it.
 */
#include "impl/morvane_disk_impl.h"

#include <algorithm>
#include <limits>

#include "encryption/common/crypto_disk_records.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/win32_result.h"
#include "win32/base.h"
#include "win32/unicode.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// The drive letter of the record as a UTF-16 code unit; none for 0 or a byte
// that is no character by itself.
std::optional<char16_t> WidenDriveLetter(char letter) {
    if (letter == 0) return std::nullopt;
    WCHAR wide = 0;
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &letter, 1, &wide, 1) != 1) return std::nullopt;
    return wide;
}

}  // namespace

MorvaneDiskImpl::MorvaneDiskImpl(zel::IServiceLocator* locator, zel::Ref<MorvaneDiskManagerImpl> manager,
                                 LegacyDiskHandle&& handle, LegacyGetDiskMetaDataFunction getDiskMetaData,
                                 LegacyReadDiskFunction readDisk)
    : zel::TracerProvider(locator), manager_(std::move(manager)), handle_(std::move(handle)), readDisk_(readDisk) {
    ReadMetaData(getDiskMetaData);
}

void MorvaneDiskImpl::ReadMetaData(LegacyGetDiskMetaDataFunction getDiskMetaData) {
    // The record size is filled in before the call, as the legacy function receives the record by
    // pointer.
    metaData_.recordSize = legacyDiskMetaDataSize;
    if (!getDiskMetaData(handle_.Get(), &metaData_)) {
        const DWORD error = GetLastError();
        const zel::result_t result = zel::ResultFromWin32Error(error);
        if (zel::Failed(result)) ZEL_THROW_RESULT(result, " Original error: ", error);
    }
    // Both values are divisors later: the block size in GetDiskReader, the block count in the
    // progress of ReadPart.
    ZEL_CHECK(metaData_.blockCount != 0 && metaData_.blockSize != 0, "Invalid legacy disk: block count ",
              metaData_.blockCount, ", block size ", metaData_.blockSize, ".");
    // Refused here, before anything is made from the disk: such a disk could
    // not be read to its end in parts of at most one mebibyte at a 32-bit position.
    if (metaData_.blockSize > partSize) {
        ZEL_THROW_RESULT(zel::eInvalidSize, "Legacy disk block size ", metaData_.blockSize, " is above ", partSize,
                         " bytes.");
    }
    if (metaData_.blockCount > std::numeric_limits<std::uint32_t>::max()) {
        ZEL_THROW_RESULT(zel::eInvalidSize, "Legacy disk block count ", metaData_.blockCount, " is above ",
                         std::numeric_limits<std::uint32_t>::max(), ".");
    }
}

// One factor is widened before the multiplication: 4,000,000 blocks of 4096 bytes are
// 16,384,000,000 bytes, more than 32 bits hold.
zel::result_t MorvaneDiskImpl::GetDiskSize(std::uint64_t* size) {
    if (!size) return zel::eInvalidArgument;
    *size = static_cast<std::uint64_t>(metaData_.blockSize) * metaData_.blockCount;
    return zel::sOk;
}

zel::result_t MorvaneDiskImpl::GetDiskMetaData(CryptoDiskSettings* settings) {
    if (!settings) return zel::eInvalidArgument;
    std::copy(std::begin(metaData_.diskId), std::end(metaData_.diskId), settings->id.begin());
    settings->autoActivation = false;
    settings->lastMountDiskLetter = WidenDriveLetter(metaData_.lastDriveLetter);
    return zel::sOk;
}

// ReadPart calculates with these three values, so they are set before the interface is handed out.
// The position is left as it is; Rewind takes it back to the first block.
zel::result_t MorvaneDiskImpl::GetDiskReader(IReadDisk** reader) {
    if (!reader) return zel::eInvalidArgument;
    readerBlockCount_ = metaData_.blockCount;
    readerBlockSize_ = metaData_.blockSize;
    blocksPerPart_ = partSize / readerBlockSize_;
    return QueryInterface(IReadDisk::iid, reinterpret_cast<void**>(reader));
}

zel::result_t MorvaneDiskImpl::Rewind() {
    position_ = 0;
    return zel::sOk;
}

zel::result_t MorvaneDiskImpl::ReadNextPart(zel::ByteVector* buffer, std::uint32_t* progress) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!buffer || !progress) return zel::eInvalidArgument;
        return ReadPart(*buffer, *progress);
    });
}

zel::result_t MorvaneDiskImpl::ReadPart(zel::ByteVector& buffer, std::uint32_t& progress) {
    // The end is a returned code, not an exception, and leaves buffer and progress untouched.
    if (position_ >= readerBlockCount_) return zel::eAlreadyDone;
    // The last part may be shorter. With parts of 1,048,576 bytes, 5000 blocks of 512 bytes are
    // read as 2048, 2048 and 904 blocks, with progress 40, 81 and 100.
    const auto wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(blocksPerPart_, readerBlockCount_ - position_));
    buffer.resize(static_cast<std::size_t>(wanted) * readerBlockSize_);
    std::uint32_t blocksRead = 0;
    if (!readDisk_(handle_.Get(), position_, wanted, &blocksRead, buffer.data())) {
        const DWORD error = GetLastError();
        const zel::result_t result = zel::ResultFromWin32Error(error);
        if (zel::Failed(result)) ZEL_THROW_RESULT(result, " Original error: ", error);
    }
    ZEL_CHECK(blocksRead <= wanted, "Legacy module read ", blocksRead, " blocks of ", wanted, " asked.");
    // A part without a block would leave the position where it is for ever.
    if (blocksRead == 0) {
        ZEL_THROW_RESULT(zel::ResultFromWin32Error(ERROR_HANDLE_EOF), "Legacy module read no block at ", position_,
                         ".");
    }
    // Advanced after the checks, so a failed read leaves the position alone and the next call asks
    // for the same blocks.
    position_ += blocksRead;
    // After a short read the buffer is cut to the blocks delivered, so its size tells the caller
    // how much is data.
    if (blocksRead != wanted) buffer.resize(static_cast<std::size_t>(blocksRead) * readerBlockSize_);
    // Multiplied in 64 bits, since position times 100 passes the 32-bit range above block
    // 42,949,672.
    progress = static_cast<std::uint32_t>(static_cast<std::uint64_t>(position_) * 100 / readerBlockCount_);
    return zel::sOk;
}

}  // namespace encryption::file_encryption::crypto_disk
