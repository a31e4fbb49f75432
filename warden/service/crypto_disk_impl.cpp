/*
 * Checks the arguments of a disk call and passes the work on. Path, status, mount, unmount and
 * both moves go to the service together with the shared container; the metadata calls and the
 * direct writer use the container's file themselves. Strings and ranges become optional views
 * first, so a null string or a malformed range ends in eInvalidArgument before the service or the
 * file is called.
 */
#include "warden/service/crypto_disk_impl.h"

#include "warden/service/byte_range.h"
#include "warden/service/direct_writer_impl.h"
#include "warden/volume/coherent_volume.h"
#include "warden/volume/encrypted_volume.h"

namespace encryption::warden {

zel::result_t CryptoDiskImpl::GetPath(zel::string16_t* path) {
    return GuardedCall([&] {
        if (!path) return zel::eInvalidArgument;
        *path = service_->Path(*container_);
        return zel::sOk;
    });
}

// The range points into a shared snapshot, not into a copy made for the caller. It stays readable
// until SetMetaInfo succeeds on this same disk object or the object is destroyed; a change made
// through another disk object does not end it.
zel::result_t CryptoDiskImpl::GetMetaInfo(zel::ConstByteRange* meta) {
    return GuardedCall([&] {
        if (!meta) return zel::eInvalidArgument;
        auto snapshot = container_->file->Meta();
        std::lock_guard snapshotGuard(snapshotLock_);
        // Only the last entry is compared: two calls that get the same snapshot keep one entry,
        // while a new snapshot adds a second and leaves the first alive.
        if (handedOut_.empty() || handedOut_.back() != snapshot) handedOut_.push_back(snapshot);
        *meta = zel::ConstByteRange(snapshot->data(), snapshot->data() + snapshot->size());
        return zel::sOk;
    });
}

zel::result_t CryptoDiskImpl::SetMetaInfo(zel::ConstByteRange meta) {
    return GuardedCall([&] {
        const auto blob = SpanOf(meta);
        if (!blob) return zel::eInvalidArgument;
        const zel::result_t status = container_->file->SetMeta(*blob);
        // A failed change keeps the snapshots, so ranges handed out earlier can still be read.
        if (zel::Succeeded(status)) {
            std::lock_guard snapshotGuard(snapshotLock_);
            handedOut_.clear();
        }
        return status;
    });
}

zel::result_t CryptoDiskImpl::GetStatus(driver::CryptoDiskStatus* status) {
    return GuardedCall([&] {
        if (!status) return zel::eInvalidArgument;
        *status = service_->Status(*container_);
        return zel::sOk;
    });
}

zel::result_t CryptoDiskImpl::Mount(const char16_t* mountRoot, zel::ConstByteRange key) {
    return GuardedCall([&] {
        const auto root = ViewOf(mountRoot);
        // An empty key range passes the check below and reaches the service as zero bytes.
        const auto keyBytes = SpanOf(key);
        if (!root || !keyBytes) return zel::eInvalidArgument;
        return service_->Mount(container_, *root, *keyBytes);
    });
}

zel::result_t CryptoDiskImpl::Unmount(bool force) {
    return GuardedCall([&] { return service_->Unmount(container_, force); });
}

zel::result_t CryptoDiskImpl::MoveTo(const char16_t* newPath) {
    return GuardedCall([&] {
        const auto path = ViewOf(newPath);
        if (!path) return zel::eInvalidArgument;
        return service_->MoveTo(container_, *path);
    });
}

zel::result_t CryptoDiskImpl::MoveOver(const char16_t* targetPath) {
    return GuardedCall([&] {
        const auto path = ViewOf(targetPath);
        if (!path) return zel::eInvalidArgument;
        return service_->MoveOver(container_, *path);
    });
}

zel::result_t CryptoDiskImpl::OpenDirectWriter(zel::ConstByteRange key, zel::IObject** writer) {
    return GuardedCall([&] {
        const auto keyBytes = SpanOf(key);
        if (!writer || !keyBytes) return zel::eInvalidArgument;
        *writer = nullptr;
        // Taken before the keys are unlocked. Each early return below lets it go through the
        // unique_ptr; on success it moves into the writer.
        std::unique_ptr<ContainerHold> hold;
        if (const zel::result_t status = ContainerHold::Take(container_->file, &hold); zel::Failed(status))
            return status;
        ContainerKeys keys;
        if (const zel::result_t status = container_->file->Unlock(*keyBytes, &keys); zel::Failed(status))
            return status;
        std::unique_ptr<EncryptedVolume> volume;
        if (const zel::result_t status = EncryptedVolume::Create(container_->file, keys, &volume);
            zel::Failed(status))
            return status;
        // Keeps in step with the page cache of a mount, now or later.
        auto coherent = std::make_unique<CoherentVolume>(std::shared_ptr<Volume>(std::move(volume)),
                                                         [file = container_->file] { return file->CacheSlot().Get(); });
        // The writer declares volume_ after hold_ and so destroys it first: the container stays
        // held until the volume is gone.
        auto made = MakeObject<DirectWriterImpl>(std::move(hold), std::move(coherent));
        *writer = static_cast<driver::IDirectWriter*>(made.Detach());
        return zel::sOk;
    });
}

}  // namespace encryption::warden
