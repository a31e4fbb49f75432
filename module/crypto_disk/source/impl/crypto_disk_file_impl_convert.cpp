// Conversion of an older-format disk into a crypto disk at the same path: the
// request on the caller's thread, the copy and the exchange of the files on
// the operation's worker. The older file is never written, and neither a
// failure nor a kill at any moment leaves the disk path without a readable
// disk: the new container replaces the older file in one rename.
#include <limits>
#include <vector>

#include "encryption/common/secure_buffer.h"
#include "encryption/crypto_disk/result_codes.h"
#include "encryption/driver/crypto_disk_move_over.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "impl/crypto_disk_file_impl.h"
#include "impl/disk_secrets.h"
#include "impl/file_rollback_operation.h"
#include "impl/legacy_conversion_paths.h"
#include "impl/operation_events.h"
#include "system/file/directory_search.h"
#include "win32/file.h"
#include "win32/synch.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

constexpr std::uint64_t sectorSize = 512;
constexpr std::uint64_t containerHeaderSize = 8192;

// The new container holds the older disk's contents rounded up to whole sectors.
std::uint64_t ConvertedContainerSize(std::uint64_t legacySize) {
    constexpr std::uint64_t largest =
        (std::numeric_limits<std::uint64_t>::max() - containerHeaderSize) / sectorSize * sectorSize;
    if (legacySize == 0 || legacySize > largest)
        ZEL_THROW_RESULT(zel::eInvalidSize, "Legacy disk size ", legacySize, " cannot be converted.");
    return (legacySize + sectorSize - 1) / sectorSize * sectorSize + containerHeaderSize;
}

// Wipes the whole of a part buffer when it goes: a shorter last part leaves
// earlier plain data beyond its size.
class PartWipe final {
public:
    explicit PartWipe(zel::ByteVector& part) noexcept : part_(part) {}
    PartWipe(const PartWipe&) = delete;
    PartWipe& operator=(const PartWipe&) = delete;
    ~PartWipe() {
        part_.resize(part_.capacity());  // within the capacity: no new memory
        common::SecureZero(part_.data(), part_.size());
    }

private:
    zel::ByteVector& part_;
};

}  // namespace

zel::result_t CryptoDiskFileImpl::InitByLegacyCryptoDisk(zel::ConstString16 path, IMorvaneDisk* legacyDisk) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << " Invoked. Path: " << zel::trace::Quoted(path) << ".";
    std::scoped_lock operationGuard(operationLock_);
    const zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        StateGuard stateGuard(stateLock_);
        if (GetState() != crypto_disk_state::NotCreated)
            ZEL_THROW_RESULT(zel::eInvalidState, "Expecting only NotCreated state.");
        ZEL_CHECK(legacyDisk, "Invalid parameter morvaneDisk.");
        CryptoDiskSettings settings;
        ZEL_CHECK_RESULT(legacyDisk->GetDiskMetaData(&settings), "IMorvaneDisk::GetDiskMetaData() failed.");
        std::uint64_t legacySize = 0;
        ZEL_CHECK_RESULT(legacyDisk->GetDiskSize(&legacySize), "IMorvaneDisk::GetDiskSize() failed.");
        const std::uint64_t containerSize = ConvertedContainerSize(legacySize);
        zel::string16_t newPath(path.View());
        diskPath_ = std::move(newPath);
        meta_.settings = settings;
        diskSize_ = containerSize;
        legacyDisk_ = zel::Ref<IMorvaneDisk>(legacyDisk);
        legacy_ = true;
    });
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << " Completed with status: " << zel::trace::Result{result} << ".";
    return result;
}

zel::result_t CryptoDiskFileImpl::Convert(zel::ConstString16 password) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        if (GetState() != crypto_disk_state::NotCreated)
            ZEL_THROW_RESULT(zel::eInvalidState, "Expecting only NotCreated state, whereas the actual state is '",
                             GetState(), "'.");
        if (!legacy_) ZEL_THROW_RESULT(eNotLegacyDisk, "Crypto disk is not legacy.");
        // A failed or aborted conversion has closed the older disk; the manager
        // opens it afresh in a new object for the next attempt.
        if (!legacyDisk_)
            ZEL_THROW_RESULT(zel::eInvalidState, "The legacy disk was released by an earlier conversion.");
        storedPassword_ = ProtectPassword(memoryProtector_.Get(), password);
        StartAsyncOperationUnsafe(crypto_disk_state::Converting);
        return zel::sOk;
    });
}

// No lock is held while copying: the transient state keeps every other
// operation out, and the queries read only what the copy does not change.
zel::result_t CryptoDiskFileImpl::AsyncConverting(HANDLE abortEvent) {
    try {
        LegacyConversionPaths paths;
        {
            StateGuard stateGuard(stateLock_);
            paths = LegacyConversionPaths::ForDisk(diskPath_);
        }
        common::detail::FileRollbackOperation<zel::string16_t> rollback(Tracer(), fileSystem_.Get());
        try {
            ConvertLegacyDisk(abortEvent, paths, rollback);
            return zel::sOk;
        } catch (...) {
            {
                // Closed before the guard removes the temporary container.
                StateGuard stateGuard(stateLock_);
                m_cryptoDisk.Reset();
            }
            const zel::result_t result = zel::MapCurrentException(Tracer(), ZEL_FUNCTION, " ", zel::traceLevelFailure);
            ZEL_TRACE(Tracer(), zel::traceLevelFailure)
                << ZEL_FUNCTION << " (scope 2) got an error: " << zel::trace::Result{result};
            return result;
        }
    } catch (...) {
        const zel::result_t result = zel::MapCurrentException(Tracer(), ZEL_FUNCTION, " ", zel::traceLevelFailure);
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " (scope 1) got an error: " << zel::trace::Result{result};
        return result;
    }
}

void CryptoDiskFileImpl::ConvertLegacyDisk(HANDLE abortEvent, const LegacyConversionPaths& paths,
                                           common::detail::FileRollbackOperation<zel::string16_t>& rollback) {
    RemoveLeftoverContainers(paths.diskPath);
    zel::Ref<IMorvaneDisk> legacyDisk;
    zel::Ref<driver::IDirectWriter> writer;
    {
        StateGuard stateGuard(stateLock_);
        CreateNewCryptoDiskUnsafe(paths.temporaryContainer);
        rollback.AddDeleteEntry(paths.temporaryContainer);
        legacyDisk = std::move(legacyDisk_);
        legacyDisk_.Reset();
        ZEL_CHECK(legacyDisk, "No legacy disk to convert.");
        GetDirectWriter(writer);
    }
    CheckAbort(abortEvent);
    CopyLegacyContents(abortEvent, *legacyDisk, *writer, paths.diskPath);
    // Closes the older disk before its file is replaced; the writer keeps
    // the new container held until it has taken the disk path, so that no
    // other process takes it for a dead conversion's leftover.
    legacyDisk.Reset();
    CheckAbort(abortEvent);
    ReplaceLegacyFile(paths);
    writer.Reset();
    StateGuard stateGuard(stateLock_);
    legacy_ = false;
}

// A conversion killed on the way leaves its temporary container behind. A
// running one holds its own (the warden's creation lock, then its direct
// writer's lock until the container has taken the disk path), and the
// delete refuses a held file; only in the instant between the two could a
// conversion of the same disk in another process lose its container, and it
// would then fail with the older disk as it was. A set-aside older file is
// left alone: a conversion starts with the older disk at the disk path, so
// such a file is another one.
void CryptoDiskFileImpl::RemoveLeftoverContainers(const zel::string16_t& diskPath) {
    const LegacyConversionNames names(diskPath);
    std::vector<zel::string16_t> leftovers;
    zel::DirectorySearch search;
    if (zel::Succeeded(search.Open(names.Directory()))) {
        do {
            const WIN32_FIND_DATAW& entry = search.Record();
            const bool plainFile = (entry.dwFileAttributes & (zel::attributeDirectory | zel::attributeReparsePoint)) == 0;
            if (plainFile && names.KindOf(entry.cFileName) == LegacyConversionNames::Kind::TemporaryContainer)
                leftovers.push_back(names.Directory() + entry.cFileName);
        } while (search.Next());
    }
    search.Close();
    for (const zel::string16_t& leftover : leftovers) {
        const zel::result_t result = fileSystem_->DeleteFile(leftover);
        if (zel::Succeeded(result)) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Removed the temporary container "
                                                       << zel::trace::Quoted(leftover) << " of a killed conversion.";
        } else {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " Kept the temporary container " << zel::trace::Quoted(leftover) << ": "
                << zel::trace::Result{result};
        }
    }
}

void CryptoDiskFileImpl::CopyLegacyContents(HANDLE abortEvent, IMorvaneDisk& legacyDisk,
                                            driver::IDirectWriter& writer, const zel::string16_t& path) {
    zel::Ref<IReadDisk> reader;
    ZEL_CHECK_RESULT(legacyDisk.GetDiskReader(reader.Receive()), "IMorvaneDisk::GetDiskReader() failed.");
    ZEL_CHECK_RESULT(reader->Rewind(), "IReadDisk::Rewind() failed.");
    // The one part of plain data held at a time; wiped once the copy ends.
    zel::ByteVector part;
    const PartWipe wipePart(part);
    std::uint64_t offset = 0;
    for (;;) {
        std::uint32_t progress = 0;
        const zel::result_t readResult = reader->ReadNextPart(&part, &progress);
        if (readResult == zel::eAlreadyDone) break;
        ZEL_CHECK_RESULT(readResult, "IReadDisk::ReadNextPart() failed at offset ", offset, ".");
        ZEL_CHECK_RESULT(writer.Write(offset, zel::ConstByteRange(part)), "IDirectWriter::Write() failed at offset ",
                         offset, ".");
        offset += part.size();
        EventProgress(Tracer(), eventsBroadcaster_.Get(), path, progress, operation_type::ConvertLegacyCryptoDisk);
        CheckAbort(abortEvent);
    }
}

// The new container is renamed over the older file: at every instant the
// disk path names the older disk or the converted one. The older file is
// gone with that rename; the converted container holds all it held.
void CryptoDiskFileImpl::ReplaceLegacyFile(const LegacyConversionPaths& paths) {
    zel::Ref<driver::ICryptoDisk> cryptoDisk;
    {
        StateGuard stateGuard(stateLock_);
        cryptoDisk = m_cryptoDisk;
    }
    ZEL_CHECK(cryptoDisk, "The new container is not open.");
    zel::Ref<driver::ICryptoDiskMoveOver> movable;
    if (zel::Failed(cryptoDisk.QueryInto(movable))) return MoveLegacyFileAside(paths, *cryptoDisk);
    ZEL_CHECK_RESULT(movable->MoveOver(paths.diskPath.c_str()), "ICryptoDiskMoveOver::MoveOver() failed.");
}

// For a driver-side service whose containers cannot replace a file: the
// older file goes aside, the container takes its path, and only then is the
// older file deleted; should the container fail to take the path, the older
// file is moved back. A kill between the two moves leaves the older file
// under its set-aside name only.
void CryptoDiskFileImpl::MoveLegacyFileAside(const LegacyConversionPaths& paths, driver::ICryptoDisk& cryptoDisk) {
    ZEL_CHECK_RESULT(fileSystem_->MoveFile(paths.diskPath, paths.setAsideLegacyFile),
                     "Failed to move the legacy file aside.");
    const zel::result_t moveResult = cryptoDisk.MoveTo(paths.diskPath.c_str());
    if (zel::Failed(moveResult)) {
        const zel::result_t restoreResult = fileSystem_->MoveFile(paths.setAsideLegacyFile, paths.diskPath);
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " The new container could not take the disk path; legacy file moved back: "
            << zel::trace::Result{restoreResult};
        ZEL_THROW_RESULT(moveResult, "ICryptoDisk::MoveTo() failed.");
    }
    std::uint32_t attributes = 0;
    ZEL_CHECK_RESULT(fileSystem_->GetFileAttributes(paths.setAsideLegacyFile, &attributes));
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        ZEL_CHECK_RESULT(fileSystem_->SetFileAttributes(paths.setAsideLegacyFile,
                                                        attributes & ~std::uint32_t{FILE_ATTRIBUTE_READONLY}));
    }
    ZEL_CHECK_RESULT(fileSystem_->DeleteFile(paths.setAsideLegacyFile));
}

void CryptoDiskFileImpl::CheckAbort(HANDLE abortEvent) const {
    if (WaitForSingleObject(abortEvent, 0) != WAIT_OBJECT_0) return;
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << " " << zel::trace::Pointer{this} << "/Received abort.";
    ZEL_THROW_RESULT(zel::eOperationCancelled);
}

// Expects the state lock held: it reads the open container and its key.
void CryptoDiskFileImpl::GetDirectWriter(zel::Ref<driver::IDirectWriter>& writer) {
    ZEL_CHECK(m_cryptoDisk && contentCryptoContext_, "No open container to write to.");
    zel::ByteVector key;
    const common::ScopedWipe wipeKey(key);
    ZEL_CHECK_RESULT(contentCryptoContext_->ExportKey(&key), "contentCryptoContext:ExportKey() failed.");
    zel::Ref<zel::IObject> writerObject;
    ZEL_CHECK_RESULT(m_cryptoDisk->OpenDirectWriter(zel::ConstByteRange(key), writerObject.Receive()),
                     "ICryptoDisk::OpenDirectWriter() failed.");
    ZEL_CHECK_RESULT(writerObject.QueryInto(writer), "The direct writer does not answer IDirectWriter.");
}

}  // namespace encryption::file_encryption::crypto_disk
