/*
 * Keeps a container's header in memory and in step with the file, and shifts volume offsets past
 * it. Create and Open both end in the private constructor with a header that has at least one
 * filled meta slot. Header changes go to disk and are synced before the copy in memory changes,
 * under headerLock_; meta readers get shared snapshots. Volume reads and writes don't touch that
 * lock. A counted hold maps any number of users in this object to one exclusive lock on the file.
 */
#include "warden/container/container_file.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <utility>

namespace encryption::warden {

namespace {

// Needs slots[0] to be filled. Slot 1 stays all zero, so it lacks the magic and later parses as
// empty. The sync makes the header durable before Create renames the file.
zel::result_t WriteNewHeader(File& file, const ContainerHeader& header) {
    std::array<unsigned char, headerSize> bytes{};
    const auto superblock = EncodeSuperblock(header.superblock);
    for (const auto offset : superblockOffsets) std::copy(superblock.begin(), superblock.end(), bytes.begin() + offset);
    zel::ByteVector slot;
    if (const zel::result_t status = EncodeMetaSlot(header.slots[0]->sequence, header.slots[0]->blob, &slot);
        zel::Failed(status))
        return status;
    std::copy(slot.begin(), slot.end(), bytes.begin() + metaSlotOffsets[0]);
    if (const zel::result_t status = file.WriteAt(0, bytes); zel::Failed(status)) return status;
    return file.Sync();
}

// Removes the partial file that a creation killed before its end left: one
// whose lock is free (a creation holds it until its rename). sOk when none is
// left, eSharingViolation while a creation of the same name runs.
zel::result_t RemoveAbandonedPartial(FileSystem& fileSystem, const std::string& partial) {
    std::unique_ptr<File> file;
    const zel::result_t opened = fileSystem.Open(partial, &file);
    // No leftover is the normal case, not an error.
    if (opened == zel::eFileNotFound || opened == zel::ePathNotFound) return zel::sOk;
    if (zel::Failed(opened)) return opened;
    if (const zel::result_t locked = file->LockExclusive(); zel::Failed(locked)) return locked;
    // Closes the handle, and with it the lock, before the name is removed.
    file.reset();
    return fileSystem.Remove(partial);
}

}  // namespace

// "/data/box" becomes "/data/.box.creating", and "box" becomes ".box.creating". Staying in the
// same directory lets the final step be a plain rename.
std::string ContainerFile::PartialPathOf(const std::string& path) {
    const std::size_t separator = path.rfind('/');
    const std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + ".creating";
}

// Members are initialised in the order of their declaration: volumeSize_ reads the parameter
// before it is moved from, and meta_ reads header_ after it is filled. Reordering them in the
// class would break this. CurrentSlot() must name a filled slot.
ContainerFile::ContainerFile(std::unique_ptr<File> file, ContainerHeader header)
    : file_(std::move(file)),
      volumeSize_(header.superblock.volumeSize),
      header_(std::move(header)),
      meta_(std::make_shared<const zel::ByteVector>(header_.slots[header_.CurrentSlot()]->blob)) {}

zel::result_t ContainerFile::Create(FileSystem& fileSystem, const std::string& path, std::uint64_t volumeSize,
                                    std::span<const unsigned char> meta, std::unique_ptr<ContainerFile>* container) {
    // The limit keeps headerSize + volumeSize within a signed 64-bit file offset; subtracting on
    // the right avoids a sum that could wrap. A size of 1000 fails the second test, as it leaves
    // 488 bytes over.
    if (volumeSize == 0 || volumeSize % headerSectorSize != 0 ||
        volumeSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - headerSize ||
        meta.size() > maximumMetaSize)
        return zel::eInvalidSize;
    ContainerHeader header;
    header.superblock.volumeSize = volumeSize;
    if (RAND_bytes(header.superblock.salt.data(), static_cast<int>(header.superblock.salt.size())) != 1)
        return zel::eUnexpected;
    // The first blob has sequence 1 in slot 0, so the first SetMeta writes sequence 2 to slot 1.
    header.slots[0] = MetaSlot{1, zel::ByteVector(meta.begin(), meta.end())};

    // Written under a partial name beside its own and renamed into place once
    // complete and synced: a creation that dies leaves nothing under the name.
    FileIdentity existing;
    if (zel::Succeeded(fileSystem.GetIdentity(path, &existing))) return zel::eAlreadyExists;
    const std::string partial = PartialPathOf(path);
    if (const zel::result_t status = RemoveAbandonedPartial(fileSystem, partial); zel::Failed(status)) return status;
    std::unique_ptr<File> file;
    // An abandoned partial file is gone by now, so one that exists here belongs to another
    // creation that got in between.
    if (const zel::result_t status = fileSystem.CreateNew(partial, &file); zel::Failed(status))
        return status == zel::eAlreadyExists ? zel::eSharingViolation : status;
    // Each step runs only if those before it succeeded, so status keeps the first error. The
    // rename comes last because it makes the container visible under its real name.
    zel::result_t status = file->LockExclusive();
    if (zel::Succeeded(status)) status = file->SetSize(headerSize + volumeSize);
    if (zel::Succeeded(status)) status = WriteNewHeader(*file, header);
    if (zel::Succeeded(status)) status = fileSystem.Rename(partial, path);
    // The result of the removal is ignored so that the caller gets the error that stopped the
    // creation.
    if (zel::Failed(status)) {
        file.reset();
        fileSystem.Remove(partial);
        return status;
    }
    // This lock was taken on the file directly, not through AcquireHold, while the new object
    // starts with holds_ at 0. Releasing it keeps count and lock in agreement.
    file->Unlock();
    container->reset(new ContainerFile(std::move(file), std::move(header)));
    return zel::sOk;
}

zel::result_t ContainerFile::Open(FileSystem& fileSystem, const std::string& path,
                                  std::unique_ptr<ContainerFile>* container) {
    std::unique_ptr<File> file;
    if (const zel::result_t status = fileSystem.Open(path, &file); zel::Failed(status)) return status;
    std::uint64_t fileSize = 0;
    if (const zel::result_t status = file->GetSize(&fileSize); zel::Failed(status)) return status;
    // Checked first, so that the read of the full header stays within the file.
    if (fileSize < headerSize) return zel::eInvalidSize;
    std::array<unsigned char, headerSize> bytes{};
    if (const zel::result_t status = file->ReadAt(0, bytes); zel::Failed(status)) return status;
    ContainerHeader header;
    if (const zel::result_t status = ParseContainerHeader(bytes, fileSize, &header); zel::Failed(status))
        return status;
    container->reset(new ContainerFile(std::move(file), std::move(header)));
    return zel::sOk;
}

// The lock covers only the copy of the pointer. The blob behind it is constant, so a caller can go
// on using its snapshot while SetMeta puts a new one in place.
ContainerFile::MetaSnapshot ContainerFile::Meta() const {
    std::lock_guard headerGuard(headerLock_);
    return meta_;
}

// If a mount already holds the file, the count goes from 1 to 2 and back, and the lock stays with
// the mount.
zel::result_t ContainerFile::SetMeta(std::span<const unsigned char> meta) {
    // Another process that mounts or rewrites the container must not see a
    // header change under its feet.
    if (const zel::result_t status = AcquireHold(); zel::Failed(status)) return status;
    const zel::result_t status = SetMetaHeld(meta);
    ReleaseHold();
    return status;
}

zel::result_t ContainerFile::SetMetaHeld(std::span<const unsigned char> meta) {
    std::lock_guard headerGuard(headerLock_);
    // With sequence 1 in slot 0, the target is slot 1 with sequence 2; the next call writes
    // sequence 3 to slot 0.
    const std::size_t target = header_.NextSlot();
    const std::uint64_t sequence = header_.NextSequence();
    zel::ByteVector slot;
    if (const zel::result_t status = EncodeMetaSlot(sequence, meta, &slot); zel::Failed(status)) return status;
    // Made before the slot is touched, so that running out of memory here leaves file and header
    // as they were.
    auto snapshot = std::make_shared<const zel::ByteVector>(meta.begin(), meta.end());
    // The target slot no longer holds valid data once its write has begun.
    header_.slots[target].reset();
    zel::result_t status = file_->WriteAt(metaSlotOffsets[target], slot);
    if (zel::Succeeded(status)) status = file_->Sync();
    if (zel::Failed(status)) {
        // The target stays empty in memory, so the other slot remains current and a retry picks
        // the same target and sequence.
        WipeSlot(target);
        return status;
    }
    header_.slots[target] = MetaSlot{sequence, *snapshot};
    meta_ = std::move(snapshot);
    return zel::sOk;
}

// A slot whose sync failed may still be read back whole from the page cache;
// a change reported as failed must not count after all. Best effort: on a
// file system that refuses every write, the torn slot fails its checksum.
void ContainerFile::WipeSlot(std::size_t slot) {
    const std::array<unsigned char, metaSlotSize> zeros{};
    if (zel::Succeeded(file_->WriteAt(metaSlotOffsets[slot], zeros))) file_->Sync();
}

// headerLock_ is held from derivation to binding, so two first unlocks through this object can't
// both bind a key. Meta() waits meanwhile. The caller's keys are set only on success.
zel::result_t ContainerFile::Unlock(std::span<const unsigned char> inputKey, ContainerKeys* keys) {
    std::lock_guard headerGuard(headerLock_);
    ContainerKeys derived;
    if (const zel::result_t status = ContainerKeys::Derive(inputKey, header_.superblock.salt, &derived);
        zel::Failed(status))
        return status;
    if (header_.superblock.keyBound) {
        if (!derived.Matches(header_.superblock.keyCheck)) return zel::eAccessDenied;
    } else if (const zel::result_t status = BindKey(derived.CheckValue()); zel::Failed(status)) {
        return status;
    }
    *keys = std::move(derived);
    return zel::sOk;
}

zel::result_t ContainerFile::BindKey(const KeyCheckValue& checkValue) {
    // Works on a copy: header_ shows the key as bound only once both copies are written and
    // synced.
    Superblock bound = header_.superblock;
    bound.keyBound = true;
    bound.keyCheck = checkValue;
    const auto bytes = EncodeSuperblock(bound);
    // Primary first: until the backup is rewritten, a torn primary falls back
    // to the backup, which still has no key bound.
    for (const auto offset : superblockOffsets) {
        if (const zel::result_t status = file_->WriteAt(offset, bytes); zel::Failed(status)) return status;
        if (const zel::result_t status = file_->Sync(); zel::Failed(status)) return status;
    }
    header_.superblock = bound;
    return zel::sOk;
}

// Volume byte 0 is file byte 8192. The range isn't checked here.
zel::result_t ContainerFile::ReadVolume(std::uint64_t offset, std::span<unsigned char> buffer) {
    return file_->ReadAt(headerSize + offset, buffer);
}

zel::result_t ContainerFile::WriteVolume(std::uint64_t offset, std::span<const unsigned char> data) {
    std::lock_guard writeGuard(volumeWriteLock_);
    return file_->WriteAt(headerSize + offset, data);
}

zel::result_t ContainerFile::Sync() { return file_->Sync(); }

zel::result_t ContainerFile::FindUnallocatedVolume(std::vector<FileRange>* ranges) {
    std::vector<FileRange> holes;
    if (const zel::result_t status = file_->FindHoles(&holes); zel::Failed(status)) return status;
    // Cleared only after the search succeeded, so a failure leaves the caller's list alone.
    ranges->clear();
    for (const FileRange& hole : holes) {
        // Cuts off the part of a hole that lies in the header. A hole at 4096 of 8192 bytes ends
        // at 12288 and becomes volume offset 0 with length 4096.
        const std::uint64_t end = hole.offset + hole.length;
        if (end <= headerSize) continue;
        const std::uint64_t start = std::max<std::uint64_t>(hole.offset, headerSize);
        ranges->push_back({start - headerSize, end - start});
    }
    return zel::sOk;
}

zel::result_t ContainerFile::DeallocateVolume(const FileRange& range) {
    // Compares without adding, as offset + length could wrap; the first test keeps the subtraction
    // from going below zero. In a volume of 1024 bytes, offset 512 with length 1024 is refused
    // because only 512 remain.
    if (range.offset > volumeSize_ || range.length > volumeSize_ - range.offset) return zel::eInvalidSize;
    return file_->Deallocate({headerSize + range.offset, range.length});
}

// holdLock_ stays held during the file lock, so a second caller can't count itself in before the
// first has the lock. A failed lock leaves the count at 0.
zel::result_t ContainerFile::AcquireHold() {
    std::lock_guard holdGuard(holdLock_);
    if (holds_ == 0) {
        if (const zel::result_t status = file_->LockExclusive(); zel::Failed(status)) return status;
    }
    ++holds_;
    return zel::sOk;
}

void ContainerFile::ReleaseHold() {
    std::lock_guard holdGuard(holdLock_);
    // The test for zero keeps a surplus release from wrapping the unsigned count.
    if (holds_ > 0 && --holds_ == 0) file_->Unlock();
}

}  // namespace encryption::warden
