// MorvaneDiskManagerImpl: opens older-format disks through the legacy module
// "encryption_crypto_disk_legacy.dll", loaded on first use from the directory
// of the file that holds this code and unloaded with the manager.
#pragma once

#include <mutex>

#include "encryption/crypto_disk/legacy_module.h"
#include "encryption/crypto_disk/morvane_disk_manager.h"
#include "frame/object.h"
#include "win32/library.h"

namespace encryption::file_encryption::crypto_disk {

class MorvaneDiskManagerImpl : public IMorvaneDiskManager,
                               public zel::TracerProvider,
                               public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<IMorvaneDiskManager>;

    explicit MorvaneDiskManagerImpl(zel::IServiceLocator* locator);

    zel::result_t IsLegacyDisk(zel::ConstString16 path, zel::ConstString16 password) override;
    zel::result_t OpenDisk(zel::ConstString16 path, zel::ConstString16 password, IMorvaneDisk** disk) override;

protected:
    ~MorvaneDiskManagerImpl();

private:
    zel::Ref<IMorvaneDisk> OpenLegacyDisk(zel::ConstString16 path, zel::ConstString16 password);
    std::uint32_t CallOpenDisk(zel::ConstString16 path, zel::ConstString16 password);

    // Each throws CheckResultFailedException with the mapped Windows error.
    void LoadModule();
    template <class Function>
    Function GetFunction(const char* name);

    // Guards the first-use loading against opens from several threads.
    std::mutex moduleLock_;
    HMODULE module_ = nullptr;
};

}  // namespace encryption::file_encryption::crypto_disk
