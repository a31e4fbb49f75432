/*
 * Walks the containers that the driver-side service reports and hands each adopted one out as an
 * initialised disk object. The constructor opens one driver-side enumerator, which Next and Reset
 * share, so the position in the walk lives there and not in this class. Next wraps a container in
 * a fresh CryptoDiskFileImpl and passes over those that cannot be adopted.
 */
#include "impl/crypto_disk_file_enumerator_impl.h"

#include "encryption/driver/crypto_disk_manager.h"
#include "frame/check.h"
#include "impl/argument_check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "impl/crypto_disk_file_impl.h"

namespace encryption::file_encryption::crypto_disk {

CryptoDiskFileEnumeratorImpl::CryptoDiskFileEnumeratorImpl(zel::IServiceLocator* locator)
    : TracerProvider(locator), ServiceLocatorProvider(locator), driverEnumerator_(OpenDriverEnumerator(locator)) {}

// Static because it runs while the members are still being initialised. A throw here ends the
// construction, so Next and Reset can rely on driverEnumerator_ being set.
zel::Ref<driver::ICryptoDiskEnumerator> CryptoDiskFileEnumeratorImpl::OpenDriverEnumerator(
    zel::IServiceLocator* locator) {
    zel::Ref<driver::ICryptoDiskManager> driverManager;
    ZEL_CHECK_RESULT(zel::QueryService(locator, driverManager), "Can't get crypto disk manager of disk_warden.");
    zel::Ref<driver::ICryptoDiskEnumerator> enumerator;
    ZEL_CHECK_RESULT(driverManager->GetEnumerator(enumerator.Receive()));
    if (!enumerator) ZEL_THROW_RESULT(zel::eUnexpected, "The driver-side service gave no enumerator.");
    return enumerator;
}

zel::result_t CryptoDiskFileEnumeratorImpl::Next(ICryptoDiskFile** file) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&]() -> zel::result_t {
        ZEL_CHECK_ARGUMENT(file != nullptr, "No output for the disk object.");
        for (;;) {
            zel::Ref<driver::ICryptoDisk> cryptoDisk;
            const zel::result_t answer = driverEnumerator_->Next(cryptoDisk.Receive());
            ZEL_CHECK_RESULT(answer);
            // A success code other than sOk ends the walk: it goes to the caller as it is, with
            // *file untouched.
            if (answer != zel::sOk) return answer;
            zel::Ref<CryptoDiskFileImpl> disk = zel::MakeObject<CryptoDiskFileImpl>(ServiceLocator());
            const zel::result_t adopted = disk->InitByCryptoDisk(cryptoDisk.Get());
            if (zel::Failed(adopted)) {
                ZEL_TRACE(Tracer(), zel::traceLevelFailure)
                    << ZEL_FUNCTION << " CryptoDiskFileImpl::InitByCryptoDisk() failed: " << zel::trace::Result{adopted};
                // One container that cannot be adopted must not hide those after it; its object
                // and driver reference go with this pass.
                continue;
            }
            ZEL_CHECK_RESULT(disk->QueryInterface(ICryptoDiskFile::iid, reinterpret_cast<void**>(file)));
            return adopted;
        }
    });
}

zel::result_t CryptoDiskFileEnumeratorImpl::Reset() {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        const zel::result_t result = driverEnumerator_->Reset();
        ZEL_CHECK_RESULT(result, "Failed reset enumerator of disk_warden. ", zel::trace::Result{result});
    });
}

}  // namespace encryption::file_encryption::crypto_disk
