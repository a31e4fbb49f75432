// The driver-side ICryptoDiskManager, which also answers IVolumeDirectory.
#pragma once

#include <memory>

#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/volume.h"
#include "warden/service/object_base.h"
#include "warden/service/warden_service.h"

namespace encryption::warden {

// ICryptoDiskManager is listed first and so also answers id 0; IVolumeDirectory is reached through
// QueryInterface on the same object, with one reference count for both.
class CryptoDiskManagerImpl final : public ObjectBase<driver::ICryptoDiskManager, driver::IVolumeDirectory> {
public:
    // Each manager builds a service of its own, so two managers do not share one.
    explicit CryptoDiskManagerImpl(WardenEnvironment environment)
        : service_(std::make_shared<WardenService>(std::move(environment))) {}

    zel::result_t CreateContainer(const char16_t* path, std::uint64_t size, zel::ConstByteRange meta,
                                  driver::ICryptoDisk** disk) override;
    zel::result_t Create(const char16_t* path, driver::ICryptoDisk** disk) override;
    zel::result_t GetEnumerator(driver::ICryptoDiskEnumerator** enumerator) override;

    zel::result_t OpenVolume(char16_t letter, driver::IVolume** volume) override;
    zel::result_t GetVolumeContainer(char16_t letter, driver::VolumeContainer* container) override;

private:
    // Copied into disk objects and enumerators: releasing the manager does not end the service
    // while one of them is still alive.
    const std::shared_ptr<WardenService> service_;
};

// A service working through `environment` (WardenEnvironment::Default() for
// the machine's).
zel::Ref<driver::ICryptoDiskManager> CreateCryptoDiskManager(WardenEnvironment environment);

}  // namespace encryption::warden
