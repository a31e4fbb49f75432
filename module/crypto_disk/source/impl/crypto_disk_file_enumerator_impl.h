// CryptoDiskFileEnumeratorImpl: turns each container that the driver-side
// service reports mounted into a disk object in state Mounted. One caller at
// a time; it relies on the driver-side enumerator for consistency.
#pragma once

#include "encryption/crypto_disk/crypto_disk_file_enumerator.h"
#include "encryption/driver/crypto_disk_enumerator.h"
#include "frame/object.h"

namespace encryption::file_encryption::crypto_disk {

class CryptoDiskFileEnumeratorImpl : public ICryptoDiskFileEnumerator,
                                     public zel::TracerProvider,
                                     public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<ICryptoDiskFileEnumerator>;

    // Obtains the driver-side enumerator; throws CheckResultFailedException
    // when the driver-side service or its enumerator is unavailable.
    explicit CryptoDiskFileEnumeratorImpl(zel::IServiceLocator* locator);

    zel::result_t Next(ICryptoDiskFile** file) override;
    zel::result_t Reset() override;

protected:
    ~CryptoDiskFileEnumeratorImpl() = default;

private:
    static zel::Ref<driver::ICryptoDiskEnumerator> OpenDriverEnumerator(zel::IServiceLocator* locator);

    zel::Ref<driver::ICryptoDiskEnumerator> driverEnumerator_;
};

}  // namespace encryption::file_encryption::crypto_disk
