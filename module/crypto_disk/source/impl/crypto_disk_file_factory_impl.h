// CryptoDiskFileFactoryImpl: builds and initialises the disk objects that the
// manager holds. Stateless apart from its host services.
#pragma once

#include "encryption/crypto_disk/crypto_disk_file_factory.h"
#include "frame/object.h"

namespace encryption::file_encryption::crypto_disk {

// Holds no lock and no field of its own, so concurrent calls share nothing here but the host
// services.
class CryptoDiskFileFactoryImpl : public ICryptoDiskFileFactory,
                                  public zel::TracerProvider,
                                  public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<ICryptoDiskFileFactory>;

    explicit CryptoDiskFileFactoryImpl(zel::IServiceLocator* locator);

    zel::result_t CreateNewFile(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                                const CryptoDiskSettings& settings, ICryptoDiskFile** file) override;
    zel::result_t CreateFileW(zel::ConstString16 path, ICryptoDiskFile** file) override;
    // `legacyDisk` must not be null, or the call answers eInvalidArgument. The new object holds it
    // until the worker of Convert takes it over.
    zel::result_t CreateFromLegacy(zel::ConstString16 path, IMorvaneDisk* legacyDisk,
                                   ICryptoDiskFile** file) override;
    zel::result_t GetCryptoDiskFileEnumerator(ICryptoDiskFileEnumerator** enumerator) override;

protected:
    // Protected, so that code outside cannot delete the object past its reference count.
    ~CryptoDiskFileFactoryImpl() = default;

private:
    // Defined in the source file, so it can be instantiated only there; a call from another source
    // file would not link.
    template <class Initialise>
    zel::result_t BuildDiskObject(const char* function, zel::ConstString16 path, ICryptoDiskFile** file,
                                  Initialise&& initialise);
};

}  // namespace encryption::file_encryption::crypto_disk
