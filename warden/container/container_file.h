// An open container file: its header, its meta information and raw access to
// the encrypted volume behind the header.
//
// Safe for concurrent use.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "warden/container/container_header.h"
#include "warden/crypto/container_keys.h"
#include "warden/file/file_system.h"
#include "warden/volume/volume_cache_slot.h"
#include "zel/result.h"
#include "zel/string.h"

namespace encryption::warden {

class ContainerFile {
public:
    using MetaSnapshot = std::shared_ptr<const zel::ByteVector>;

    // Creates a new sparse container file of headerSize + volumeSize bytes
    // holding `meta`, written under PartialPathOf(path) and renamed to `path`
    // once synced; on failure no file is left behind, and a partial file that
    // an ended creation left is removed first. eInvalidSize for a zero volume
    // size or one that is not a multiple of 512, or an oversized blob;
    // eAlreadyExists when `path` exists; eSharingViolation while another
    // creation of `path` runs; the file system's error otherwise.
    static zel::result_t Create(FileSystem& fileSystem, const std::string& path, std::uint64_t volumeSize,
                                std::span<const unsigned char> meta, std::unique_ptr<ContainerFile>* container);
    // Where a container for `path` is written while it is created: a hidden
    // name beside it, ".NAME.creating".
    static std::string PartialPathOf(const std::string& path);
    // Opens an existing container; never writes. The errors of
    // ParseContainerHeader and of the file system.
    static zel::result_t Open(FileSystem& fileSystem, const std::string& path,
                              std::unique_ptr<ContainerFile>* container);

    std::uint64_t VolumeSize() const { return volumeSize_; }
    zel::result_t GetIdentity(FileIdentity* identity) { return file_->GetIdentity(identity); }
    MetaSnapshot Meta() const;
    // Writes the slot that is not current and syncs it; only then the blob
    // counts. On failure the previous blob stays current.
    zel::result_t SetMeta(std::span<const unsigned char> meta);

    // Derives the keys for `inputKey` and checks them against the container's
    // key check value. A container without a bound key binds this one (both
    // superblock copies, each synced). eAccessDenied for another key.
    zel::result_t Unlock(std::span<const unsigned char> inputKey, ContainerKeys* keys);

    // Raw (encrypted) bytes at a byte offset of the volume; the caller keeps
    // within VolumeSize().
    zel::result_t ReadVolume(std::uint64_t offset, std::span<unsigned char> buffer);
    zel::result_t WriteVolume(std::uint64_t offset, std::span<const unsigned char> data);
    zel::result_t Sync();
    // The byte ranges of the volume that hold no storage (never written, or
    // given back), in order.
    zel::result_t FindUnallocatedVolume(std::vector<FileRange>* ranges);
    // Gives the storage of a volume range back: it then reads as a range that
    // was never written.
    zel::result_t DeallocateVolume(const FileRange& range);

    // Serialises the read-modify-write cycles of a partial sector across
    // every volume view of this file (one lock of a few, by sector number).
    std::mutex& EdgeSectorLock(std::uint64_t sector) { return edgeSectorLocks_[sector % edgeSectorLocks_.size()]; }

    // The cache of the mounted volume's plain contents that direct views of
    // this container keep in step with.
    VolumeCacheSlot& CacheSlot() { return cacheSlot_; }

    // The exclusive lock on the file that ContainerHold stands for; counted,
    // so that a header write during a mount keeps the mount's lock.
    zel::result_t AcquireHold();
    void ReleaseHold();

private:
    ContainerFile(std::unique_ptr<File> file, ContainerHeader header);
    zel::result_t BindKey(const KeyCheckValue& checkValue);
    zel::result_t SetMetaHeld(std::span<const unsigned char> meta);
    void WipeSlot(std::size_t slot);

    std::unique_ptr<File> file_;
    const std::uint64_t volumeSize_;
    mutable std::mutex headerLock_;
    ContainerHeader header_;
    MetaSnapshot meta_;
    std::array<std::mutex, 64> edgeSectorLocks_;
    // The file system takes one buffered write of a file at a time (under
    // its inode lock, where waiters spin while the holder copies); the
    // device's parallel writers wait for their turn here, asleep.
    std::mutex volumeWriteLock_;
    VolumeCacheSlot cacheSlot_;
    std::mutex holdLock_;
    unsigned holds_ = 0;
};

}  // namespace encryption::warden
