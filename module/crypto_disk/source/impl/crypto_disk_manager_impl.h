// CryptoDiskManagerImpl: the facade of the module. It keeps one disk object
// per known container file in its registry, delegates every operation to that
// object, and listens to the operation outcomes to wake synchronous mounts
// and to drop disks that an operation left unusable.
//
// The registry lock guards the registry only: no registered disk object is
// called while it is held (the walks work on a snapshot), because a disk
// object may publish an outcome, whose handler takes the registry lock, while
// it holds its own locks. Only a disk object that the factory is building,
// and that nobody else knows yet, is called under the registry lock.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "encryption/common/file_system.h"
#include "encryption/common/shared_event.h"
#include "encryption/crypto_disk/crypto_disk_conversion_control.h"
#include "encryption/crypto_disk/crypto_disk_file_factory.h"
#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "encryption/crypto_disk/morvane_disk_manager.h"
#include "frame/object.h"
#include "impl/crypto_disk_registry.h"
#include "zel/event_subscription.h"
#include "zel/reparse_point_resolver.h"

namespace encryption::file_encryption::crypto_disk {

class CryptoDiskManagerImpl
    : public zel::Implements<ICryptoDiskManager, ICryptoDiskManagerEvents, ICryptoDiskConversionControl>,
      public zel::AllocatorProvider,
      public zel::TracerProvider,
      public zel::ServiceLocatorProvider {
public:
    // The listener interface is reached through the subscription only.
    using Interfaces = zel::Interfaces<ICryptoDiskManager, ICryptoDiskConversionControl>;

    explicit CryptoDiskManagerImpl(zel::IServiceLocator* locator);

    // ICryptoDiskManager
    zel::result_t Create(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                         const CryptoDiskSettings& settings) override;
    zel::result_t GetSizeOverhead(std::uint64_t size, std::uint64_t* overhead) override;
    zel::result_t Delete(zel::ConstString16 path, zel::ConstString16 password) override;
    zel::result_t Mount(zel::ConstString16 path, zel::ConstString16 password, char16_t letter) override;
    zel::result_t Unmount(zel::ConstString16 path) override;
    zel::result_t ForceUnmount(zel::ConstString16 path) override;
    zel::result_t Format(zel::ConstString16 path) override;
    zel::result_t CancelFormating(zel::ConstString16 path) override;
    zel::result_t GetSettings(zel::ConstString16 path, CryptoDiskSettings* settings) override;
    zel::result_t SetSettings(zel::ConstString16 path, const CryptoDiskSettings& settings) override;
    zel::result_t Rename(zel::ConstString16 path, zel::ConstString16 newPath) override;
    zel::result_t ChangePassword(zel::ConstString16 path, zel::ConstString16 oldPassword,
                                 zel::ConstString16 newPassword) override;
    zel::result_t IsCryptoDisk(zel::ConstString16 path) override;
    zel::result_t IsVolumeCryptoDisk(char16_t letter) override;
    zel::result_t IsMounted(zel::ConstString16 path) override;
    zel::result_t GetCryptoDiskPathByVolume(char16_t letter, zel::string16_t* path) override;
    zel::result_t IsLegacyCryptoDisk(zel::ConstString16 path, zel::ConstString16 password) override;
    zel::result_t ConvertLegacyCryptoDisk(zel::ConstString16 path, zel::ConstString16 password) override;
    zel::result_t MountSynchronously(zel::ConstString16 path, zel::ConstString16 password, char16_t letter) override;

    // ICryptoDiskConversionControl
    zel::result_t CancelConversion(zel::ConstString16 path) override;

    // ICryptoDiskManagerEvents
    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) override;
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress* record) override;

    zel::result_t FinalConstruct();
    void FinalRelease();

    // The path with the symbolic links of its directory resolved, in
    // drive-letter form; the path unchanged when that fails. Never throws.
    zel::string16_t RemoveReparsePoints(zel::ConstString16 path) const;

protected:
    virtual ~CryptoDiskManagerImpl();

private:
    friend struct CryptoDiskManagerImplTestAccess;
    using RegistryGuard = std::scoped_lock<std::recursive_mutex>;

    // The registry key under which lookups find `path`.
    zel::string16_t LookupKey(zel::ConstString16 path) const;
    bool FindDisk(zel::ConstString16 path, zel::Ref<ICryptoDiskFile>* file);
    void AddDisk(zel::ConstString16 path, ICryptoDiskFile* file);
    void RemoveDisk(zel::ConstString16 path);
    // The registered object, or a fresh one that is not registered.
    zel::Ref<ICryptoDiskFile> GetDisk(zel::ConstString16 path);
    // The registered object, registered now if needed.
    zel::Ref<ICryptoDiskFile> CreateDisk(zel::ConstString16 path);
    zel::Ref<ICryptoDiskFile> CreateNewDisk(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                                            const CryptoDiskSettings& settings);
    zel::Ref<ICryptoDiskFile> CreateDiskFromLegacy(zel::ConstString16 path, IMorvaneDisk* legacyDisk);
    // The registered disk objects in key order, taken under the registry lock.
    std::vector<zel::Ref<ICryptoDiskFile>> RegisteredFiles() const;
    driver::CryptoDiskStatus StatusOrUnmounted(ICryptoDiskFile& file) const;
    zel::Ref<IMorvaneDisk> OpenLegacyDisk(zel::ConstString16 path, zel::ConstString16 password);
    // `function` begins the trace line of each disk found.
    void RegisterMountedDisks(const char* function);
    void ShutdownRegisteredDisks();
    zel::Ref<common::ISharedEvent> AddMountWaiter(const zel::string16_t& key);
    void RemoveMountWaiter(const zel::string16_t& key, common::ISharedEvent* waiter);
    zel::result_t UnmountDisk(zel::ConstString16 path, bool force);
    void OnOperationOutcome(const zel::string16_t& path, operation_type operation, zel::result_t result,
                            bool finished);
    void TraceSettings(const char* function, const CryptoDiskSettings& settings) const;

    mutable std::recursive_mutex registryLock_;
    CryptoDiskRegistry registry_;
    // Synchronous mounts waiting for their outcome, by lookup key. Kept apart
    // from the registry so that a waiter outlives an entry that goes meanwhile.
    std::multimap<zel::string16_t, zel::Ref<common::ISharedEvent>> mountWaiters_;
    zel::Ref<ICryptoDiskFileFactory> fileFactory_;
    zel::Ref<common::IFileSystem> fileSystem_;
    zel::Ref<zel::IEventSubscription> eventsSubscription_;
    zel::Ref<IMorvaneDiskManager> legacyManager_;
    zel::Ref<zel::IReparsePointResolver> reparsePointResolver_;
};

}  // namespace encryption::file_encryption::crypto_disk
