/*
 * Turns the manager's calls into service calls and wraps what comes back in objects for the
 * caller. Containers become disk objects, which share the service with the manager; a volume lease
 * becomes a volume object, which receives only the lease. Each object starts with one reference,
 * and Detach passes that reference to the caller, who has to release it.
 */
#include "warden/service/crypto_disk_manager_impl.h"

#include "warden/service/byte_range.h"
#include "warden/service/crypto_disk_enumerator_impl.h"
#include "warden/service/crypto_disk_impl.h"
#include "warden/service/volume_impl.h"

namespace encryption::warden {

zel::result_t CryptoDiskManagerImpl::CreateContainer(const char16_t* path, std::uint64_t size,
                                                     zel::ConstByteRange meta, driver::ICryptoDisk** disk) {
    return GuardedCall([&] {
        const auto pathView = ViewOf(path);
        const auto blob = SpanOf(meta);
        // Checked before *disk is cleared, so eInvalidArgument leaves the caller's pointer
        // untouched, while a later failure leaves it null.
        if (!pathView || !blob || !disk) return zel::eInvalidArgument;
        *disk = nullptr;
        std::shared_ptr<OpenContainer> container;
        if (const zel::result_t status = service_->CreateContainer(*pathView, size, *blob, &container);
            zel::Failed(status))
            return status;
        *disk = MakeObject<CryptoDiskImpl>(service_, std::move(container)).Detach();
        return zel::sOk;
    });
}

// Makes a disk object, not a container: the path goes to OpenExisting. A new container comes from
// CreateContainer, which also takes its size and metadata.
zel::result_t CryptoDiskManagerImpl::Create(const char16_t* path, driver::ICryptoDisk** disk) {
    return GuardedCall([&] {
        const auto pathView = ViewOf(path);
        if (!pathView || !disk) return zel::eInvalidArgument;
        *disk = nullptr;
        std::shared_ptr<OpenContainer> container;
        if (const zel::result_t status = service_->OpenExisting(*pathView, &container); zel::Failed(status))
            return status;
        *disk = MakeObject<CryptoDiskImpl>(service_, std::move(container)).Detach();
        return zel::sOk;
    });
}

zel::result_t CryptoDiskManagerImpl::GetEnumerator(driver::ICryptoDiskEnumerator** enumerator) {
    return GuardedCall([&] {
        // The enumerator reads its list while it is constructed, so a container mounted after this
        // call shows up only after Reset.
        if (!enumerator) return zel::eInvalidArgument;
        *enumerator = MakeObject<CryptoDiskEnumeratorImpl>(service_).Detach();
        return zel::sOk;
    });
}

zel::result_t CryptoDiskManagerImpl::OpenVolume(char16_t letter, driver::IVolume** volume) {
    return GuardedCall([&] {
        if (!volume) return zel::eInvalidArgument;
        *volume = nullptr;
        std::unique_ptr<VolumeLease> lease;
        // On success the lease moves into the volume object and ends when the last reference to
        // that object is released.
        if (const zel::result_t status = service_->OpenVolume(letter, &lease); zel::Failed(status)) return status;
        *volume = MakeObject<VolumeImpl>(std::move(lease)).Detach();
        return zel::sOk;
    });
}

zel::result_t CryptoDiskManagerImpl::GetVolumeContainer(char16_t letter, driver::VolumeContainer* container) {
    return GuardedCall([&] {
        if (!container) return zel::eInvalidArgument;
        const std::optional<FileIdentity> identity = service_->MountedIdentity(letter);
        // A letter without a mounted identity gives eNotFound, and *container keeps its old
        // contents.
        if (!identity) return zel::eNotFound;
        *container = {identity->device, identity->inode};
        return zel::sOk;
    });
}

zel::Ref<driver::ICryptoDiskManager> CreateCryptoDiskManager(WardenEnvironment environment) {
    return MakeObject<CryptoDiskManagerImpl>(std::move(environment));
}

}  // namespace encryption::warden
