// The module's entry points: zelGetObjectFactory with the table of the
// module's classes, and zelCanUnloadModule. The only exports of the module.
#include "encryption/class_ids.h"
#include "encryption/common/abstract_crypto_provider_impl.h"
#include "encryption/common/file_factory_impl.h"
#include "encryption/common/file_system_impl.h"
#include "encryption/common/memory_protector_impl.h"
#include "encryption/common/onedrive_support_impl.h"
#include "impl/crypto_disk_file_factory_impl.h"
#include "impl/crypto_disk_manager_impl.h"
#include "impl/crypto_disk_state_impl.h"
#include "frame/class_factory.h"
#include "frame/object.h"

namespace {

using namespace encryption::file_encryption;

struct ClassEntry {
    zel::clsid_t classId;
    zel::FactoryCreator createFactory;
};

// In the order in which the ids are compared.
constexpr ClassEntry classTable[] = {
    {clsidCryptoDiskManager, &zel::CreateFactoryObject<zel::ClassFactory<crypto_disk::CryptoDiskManagerImpl>>},
    {clsidCryptoDiskFileFactory, &zel::CreateFactoryObject<zel::ClassFactory<crypto_disk::CryptoDiskFileFactoryImpl>>},
    {clsidCryptoDiskState, &zel::CreateFactoryObject<zel::ClassFactory<crypto_disk::CryptoDiskStateImpl>>},
    {clsidFileSystem, &zel::CreateFactoryObject<zel::ClassFactory<common::FileSystemImpl>>},
    {clsidFileFactory, &zel::CreateFactoryObject<zel::ClassFactory<common::FileFactoryImp>>},
    {clsidMemoryProtector, &zel::CreateFactoryObject<zel::ClassFactory<MemoryProtectorImpl>>},
    {clsidAbstractCryptoProvider, &zel::CreateFactoryObject<zel::ClassFactory<common::AbstractCryptoProviderImpl>>},
    {clsidOneDriveCommander, &zel::CreateFactoryObject<zel::ClassFactory<common::OneDriveCommanderImpl>>},
};

}  // namespace

#define ZEL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// On success *factory holds one reference to a new factory object of the
// class. An id outside the table gives 0x80000043 and a null *factory.
ZEL_MODULE_EXPORT zel::result_t zelGetObjectFactory(zel::IServiceLocator* locator, zel::clsid_t classId,
                                                    zel::IObjectFactory** factory) {
    if (!factory) return zel::eInvalidArgument;
    *factory = nullptr;
    for (const ClassEntry& entry : classTable) {
        if (entry.classId == classId) return entry.createFactory(locator, factory);
    }
    return zel::eNotImplemented;
}

// sOk once no factory and no object of the module lives, sFalse before.
ZEL_MODULE_EXPORT zel::result_t zelCanUnloadModule() {
    return zel::ModuleLockCount() == 0 ? zel::sOk : zel::sFalse;
}
