// The plain view of a container's volume under one key: sectors are
// decrypted on read and encrypted on write, partial sectors at the edges of
// a write are read, patched and written back.
//
// Requests run in parallel: each takes a cipher state of its own from a
// small pool (one per thread that uses the volume at once, made on first
// need and kept), whole sectors take no lock, and only the read-modify-write
// of a partial sector holds that sector's lock, so two requests that patch
// the same sector never lose each other's bytes. Two writes of the same whole
// sector at the same moment are not ordered, as on a disk.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "warden/container/container_file.h"
#include "warden/crypto/xts_sector_cipher.h"
#include "warden/volume/volume.h"

namespace encryption::warden {

class EncryptedVolume final : public Volume {
public:
    // `keys` must have passed container->Unlock.
    static zel::result_t Create(std::shared_ptr<ContainerFile> container, const ContainerKeys& keys,
                                std::unique_ptr<EncryptedVolume>* volume);

    std::uint64_t Size() const override { return container_->VolumeSize(); }
    zel::result_t Read(std::uint64_t offset, std::span<unsigned char> buffer) override;
    zel::result_t Write(std::uint64_t offset, std::span<const unsigned char> data) override;
    zel::result_t Flush() override { return container_->Sync(); }
    zel::result_t FindUnallocated(std::vector<FileRange>* ranges) override {
        return container_->FindUnallocatedVolume(ranges);
    }
    zel::result_t Deallocate(const FileRange& range) override;

private:
    // Sectors are processed in chunks of this size, the buffer reused.
    static constexpr std::size_t chunkSize = 1024 * 1024;

    // What one request needs for itself: cipher contexts and the buffer that
    // encrypted sectors go through on their way to the container.
    struct Worker {
        std::unique_ptr<XtsSectorCipher> cipher;
        std::unique_ptr<unsigned char[]> chunk;
    };
    class WorkerLease;

    EncryptedVolume(std::shared_ptr<ContainerFile> container, std::unique_ptr<XtsSectorCipher> cipher)
        : container_(std::move(container)), prototype_(std::move(cipher)) {}
    bool InRange(std::uint64_t offset, std::size_t length) const;
    zel::result_t TakeWorker(std::unique_ptr<Worker>* worker);
    void ReturnWorker(std::unique_ptr<Worker> worker);
    zel::result_t ReadSectors(Worker& worker, std::uint64_t firstSector, std::span<unsigned char> sectors);
    zel::result_t WriteSectors(Worker& worker, std::uint64_t firstSector, std::span<const unsigned char> sectors);
    zel::result_t PatchSector(Worker& worker, std::uint64_t sector, std::size_t offsetInSector,
                              std::span<const unsigned char> data);

    std::shared_ptr<ContainerFile> container_;
    // Never used for a request, only cloned.
    const std::unique_ptr<XtsSectorCipher> prototype_;
    std::mutex workersLock_;
    std::vector<std::unique_ptr<Worker>> idleWorkers_;
};

}  // namespace encryption::warden
