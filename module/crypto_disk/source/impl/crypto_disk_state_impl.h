// CryptoDiskStateImpl: the per-user record of wrong password attempts,
// persisted in the host's data storage under "encryption_crypto_disk_state".
// A disk is locked from its attemptLimit-th counted wrong password until more
// than lockTimeMs have passed since the last one; a right password clears it.
#pragma once

#include <mutex>

#include "encryption/common/crypto_disk_state_store.h"
#include "encryption/common/memory_protector.h"
#include "frame/object.h"
#include "zel/data_storage.h"
#include "zel/storage_serializer.h"

namespace encryption::file_encryption::crypto_disk {

class CryptoDiskStateImpl : public zel::Implements<ICryptoDiskState, ICryptoDiskStateConstruct>,
                            public zel::HostServiceProviders {
public:
    using Interfaces = zel::Interfaces<ICryptoDiskState, ICryptoDiskStateConstruct>;

    static constexpr char storageKey[] = "encryption_crypto_disk_state";

    explicit CryptoDiskStateImpl(zel::IServiceLocator* locator);
    // Obtains the memory protector, storage serializer and data storage, then
    // loads the stored record; a value that cannot be read fails the creation.
    zel::result_t FinalConstruct();

    zel::result_t PasswordIsInvalid(DiskId id, const char16_t* password) override;
    zel::result_t PasswordIsValid(DiskId id) override;
    bool IsLocked(DiskId id) override;
    zel::result_t SetSettings(const CryptoDiskStateSettings& settings) override;

protected:
    ~CryptoDiskStateImpl() = default;

private:
    void LoadSettings();
    void SaveSettings();
    WrongPassword* FindRecord(const DiskId& id);

    std::recursive_mutex lock_;
    CryptoDiskStateSettings settings_;
    zel::Ref<IMemoryProtector> memoryProtector_;
    zel::Ref<zel::IStorageSerializer> storageSerializer_;
    zel::Ref<zel::IDataStorage> dataStorage_;
};

}  // namespace encryption::file_encryption::crypto_disk
