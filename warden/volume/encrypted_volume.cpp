/*
 * Splits byte-addressed reads and writes into runs of whole sectors and partial sectors, and runs
 * them through the cipher to and from the container file. Each request leases a worker with its
 * own cipher and buffer, which goes back to the idle list when the request ends. Whole runs go
 * straight to ReadSectors or WriteSectors, while a partial write goes through PatchSector, which
 * uses both under a sector lock. Plain sectors copied to the stack are wiped before the function
 * goes on.
 */
#include "warden/volume/encrypted_volume.h"

#include "zel_platform/secret_bytes.h"

#include <algorithm>
#include <array>
#include <new>

namespace encryption::warden {

// A worker taken from the pool for one request, given back on every path.
class EncryptedVolume::WorkerLease {
public:
    // A constructor cannot return the result, so it is kept for Status. Callers must check that
    // before Get, which would dereference null after a failure.
    explicit WorkerLease(EncryptedVolume& volume) : volume_(volume) { status_ = volume.TakeWorker(&worker_); }
    ~WorkerLease() {
        if (worker_) volume_.ReturnWorker(std::move(worker_));
    }
    WorkerLease(const WorkerLease&) = delete;
    WorkerLease& operator=(const WorkerLease&) = delete;

    zel::result_t Status() const { return status_; }
    Worker& Get() const { return *worker_; }

private:
    EncryptedVolume& volume_;
    std::unique_ptr<Worker> worker_;
    zel::result_t status_ = zel::sOk;
};

zel::result_t EncryptedVolume::Create(std::shared_ptr<ContainerFile> container, const ContainerKeys& keys,
                                      std::unique_ptr<EncryptedVolume>* volume) {
    std::unique_ptr<XtsSectorCipher> cipher;
    if (const zel::result_t status = XtsSectorCipher::Create(keys.XtsKey(), &cipher); zel::Failed(status))
        return status;
    volume->reset(new EncryptedVolume(std::move(container), std::move(cipher)));
    return zel::sOk;
}

bool EncryptedVolume::InRange(std::uint64_t offset, std::size_t length) const {
    // Subtracting instead of adding avoids overflow with a huge offset. For a size of 4096 and an
    // offset of 4000, lengths up to 96 pass; an empty request exactly at the end passes too.
    return offset <= Size() && length <= Size() - offset;
}

zel::result_t EncryptedVolume::TakeWorker(std::unique_ptr<Worker>* worker) {
    {
        // Guards the list alone. Cloning a cipher and allocating a buffer happen after the lock is
        // released, so they do not hold up other requests.
        std::lock_guard workersGuard(workersLock_);
        if (!idleWorkers_.empty()) {
            *worker = std::move(idleWorkers_.back());
            idleWorkers_.pop_back();
            return zel::sOk;
        }
    }
    auto made = std::make_unique<Worker>();
    if (const zel::result_t status = prototype_->Clone(&made->cipher); zel::Failed(status)) return status;
    // Left uninitialised, because WriteSectors encrypts into exactly the part it then writes out.
    made->chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    *worker = std::move(made);
    return zel::sOk;
}

void EncryptedVolume::ReturnWorker(std::unique_ptr<Worker> worker) {
    std::lock_guard workersGuard(workersLock_);
    idleWorkers_.push_back(std::move(worker));
}

// With 512-byte sectors, for example, 1000 bytes at offset 700 are read as 324 bytes from sector
// 1, all 512 of sector 2 and 164 from sector 3. If a later piece fails, the earlier ones are
// already in the caller's buffer.
zel::result_t EncryptedVolume::Read(std::uint64_t offset, std::span<unsigned char> buffer) {
    if (!InRange(offset, buffer.size())) return zel::eInvalidSize;
    const WorkerLease worker(*this);
    if (zel::Failed(worker.Status())) return worker.Status();
    while (!buffer.empty()) {
        const std::uint64_t number = offset / sectorSize;
        const std::size_t skip = offset % sectorSize;
        if (skip == 0 && buffer.size() >= sectorSize) {
            // Rounds down to whole sectors before applying the chunk limit; a remainder is left
            // for the partial path below.
            const std::size_t whole = std::min(buffer.size() / sectorSize * sectorSize, chunkSize);
            if (const zel::result_t status = ReadSectors(worker.Get(), number, buffer.first(whole));
                zel::Failed(status))
                return status;
            buffer = buffer.subspan(whole);
            offset += whole;
            continue;
        }
        std::array<unsigned char, sectorSize> sector;
        const zel::result_t status = ReadSectors(worker.Get(), number, sector);
        const std::size_t take = std::min(sectorSize - skip, buffer.size());
        if (zel::Succeeded(status)) std::copy_n(sector.begin() + skip, take, buffer.begin());
        // Wiped before the status is looked at, so that the failure path leaves no plain bytes on
        // the stack either.
        zel::platform::SecureZero(sector.data(), sector.size());
        if (zel::Failed(status)) return status;
        buffer = buffer.subspan(take);
        offset += take;
    }
    return zel::sOk;
}

// Not atomic: when a piece fails, those before it have already been written to the container.
zel::result_t EncryptedVolume::Write(std::uint64_t offset, std::span<const unsigned char> data) {
    if (!InRange(offset, data.size())) return zel::eInvalidSize;
    const WorkerLease worker(*this);
    if (zel::Failed(worker.Status())) return worker.Status();
    while (!data.empty()) {
        const std::uint64_t number = offset / sectorSize;
        const std::size_t skip = offset % sectorSize;
        std::size_t take = 0;
        zel::result_t status = zel::sOk;
        if (skip == 0 && data.size() >= sectorSize) {
            // The limit is needed here for memory bounds, since WriteSectors encrypts into the
            // worker's buffer of chunkSize bytes.
            take = std::min(data.size() / sectorSize * sectorSize, chunkSize);
            status = WriteSectors(worker.Get(), number, data.first(take));
        } else {
            take = std::min(sectorSize - skip, data.size());
            status = PatchSector(worker.Get(), number, skip, data.first(take));
        }
        if (zel::Failed(status)) return status;
        data = data.subspan(take);
        offset += take;
    }
    return zel::sOk;
}

zel::result_t EncryptedVolume::Deallocate(const FileRange& range) {
    if (!InRange(range.offset, range.length)) return zel::eInvalidSize;
    return container_->DeallocateVolume(range);
}

// Decrypts in place in the caller's buffer. The sector number enters the XTS tweak, so it must be
// the same one the data was encrypted under.
zel::result_t EncryptedVolume::ReadSectors(Worker& worker, std::uint64_t firstSector,
                                           std::span<unsigned char> sectors) {
    if (const zel::result_t status = container_->ReadVolume(firstSector * sectorSize, sectors); zel::Failed(status))
        return status;
    return worker.cipher->Decrypt(firstSector, sectors, sectors);
}

// The caller's data is const and must stay plain, hence the detour through the worker's buffer. At
// most chunkSize bytes may be passed.
zel::result_t EncryptedVolume::WriteSectors(Worker& worker, std::uint64_t firstSector,
                                            std::span<const unsigned char> sectors) {
    const std::span<unsigned char> encrypted(worker.chunk.get(), sectors.size());
    if (const zel::result_t status = worker.cipher->Encrypt(firstSector, sectors, encrypted); zel::Failed(status))
        return status;
    return container_->WriteVolume(firstSector * sectorSize, encrypted);
}

zel::result_t EncryptedVolume::PatchSector(Worker& worker, std::uint64_t sector, std::size_t offsetInSector,
                                           std::span<const unsigned char> data) {
    // Other requests, also of other views of the same file, may patch the same sector.
    std::lock_guard edgeGuard(container_->EdgeSectorLock(sector));
    std::array<unsigned char, sectorSize> plain;
    zel::result_t status = ReadSectors(worker, sector, plain);
    // After a failed read the rest of the sector is unknown, and writing it back would destroy the
    // neighbouring bytes.
    if (zel::Succeeded(status)) {
        std::copy(data.begin(), data.end(), plain.begin() + offsetInSector);
        status = WriteSectors(worker, sector, plain);
    }
    zel::platform::SecureZero(plain.data(), plain.size());
    return status;
}

}  // namespace encryption::warden
