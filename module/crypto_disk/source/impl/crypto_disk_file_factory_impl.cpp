/*
 * Builds disk objects for a new, an existing or an older-format container, and the enumerator of
 * mounted ones. The three disk methods differ in the initialisation they pass to BuildDiskObject,
 * which creates the object, runs that step and hands out the interface. Exceptions become result
 * codes inside zel::MethodFrame, so the closing trace shows the code that the caller gets. The
 * factory keeps no reference to what it built.
 */
#include "impl/crypto_disk_file_factory_impl.h"

#include "frame/check.h"
#include "impl/argument_check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "impl/crypto_disk_file_enumerator_impl.h"
#include "impl/crypto_disk_file_impl.h"

namespace encryption::file_encryption::crypto_disk {

CryptoDiskFileFactoryImpl::CryptoDiskFileFactoryImpl(zel::IServiceLocator* locator)
    : TracerProvider(locator), ServiceLocatorProvider(locator) {}

// The common road of the three disk object operations: a fresh object, its
// initialisation, and the hand-over of its ICryptoDiskFile interface. On any
// failure the object is released and the output stays unset.
template <class Initialise>
zel::result_t CryptoDiskFileFactoryImpl::BuildDiskObject(const char* function, zel::ConstString16 path,
                                                         ICryptoDiskFile** file, Initialise&& initialise) {
    // Traced before the output is checked, so a refused call leaves its Invoked and Completed
    // lines too.
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " Invoked. Path: " << zel::trace::Quoted(path) << '.';
    const zel::result_t result = zel::MethodFrame(Tracer(), function, [&] {
        ZEL_CHECK_ARGUMENT(file != nullptr, "No output for the disk object.");
        zel::Ref<CryptoDiskFileImpl> disk = zel::MakeObject<CryptoDiskFileImpl>(ServiceLocator());
        // Must come before the hand-over: a failed result throws here, the local reference drops
        // the object and *file is not written.
        ZEL_CHECK_RESULT(initialise(*disk));
        ZEL_CHECK_RESULT(disk->QueryInterface(ICryptoDiskFile::iid, reinterpret_cast<void**>(file)));
    });
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " Completed. result=" << zel::trace::Result{result};
    return result;
}

zel::result_t CryptoDiskFileFactoryImpl::CreateNewFile(zel::ConstString16 path, std::uint64_t size,
                                                       zel::ConstString16 password, const CryptoDiskSettings& settings,
                                                       ICryptoDiskFile** file) {
    // Capturing by reference holds because BuildDiskObject runs the lambda before it returns.
    // InitNew only starts the creation, so success here does not mean that the container is
    // complete.
    return BuildDiskObject(ZEL_FUNCTION, path, file, [&](CryptoDiskFileImpl& disk) {
        return disk.InitNew(path, size, password, settings);
    });
}

zel::result_t CryptoDiskFileFactoryImpl::CreateFileW(zel::ConstString16 path, ICryptoDiskFile** file) {
    return BuildDiskObject(ZEL_FUNCTION, path, file, [&](CryptoDiskFileImpl& disk) { return disk.InitExisting(path); });
}

zel::result_t CryptoDiskFileFactoryImpl::CreateFromLegacy(zel::ConstString16 path, IMorvaneDisk* legacyDisk,
                                                          ICryptoDiskFile** file) {
    return BuildDiskObject(ZEL_FUNCTION, path, file, [&](CryptoDiskFileImpl& disk) {
        // A null disk is answered here, after the check of the output, so with both null the
        // missing output is what gets reported.
        return legacyDisk ? disk.InitByLegacyCryptoDisk(path, legacyDisk) : zel::eInvalidArgument;
    });
}

zel::result_t CryptoDiskFileFactoryImpl::GetCryptoDiskFileEnumerator(ICryptoDiskFileEnumerator** enumerator) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked.";
    const zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_ARGUMENT(enumerator != nullptr, "No output for the enumerator.");
        // The constructor opens the driver-side enumerator and throws when it cannot; inside the
        // frame that becomes this method's result.
        zel::Ref<CryptoDiskFileEnumeratorImpl> created = zel::MakeObject<CryptoDiskFileEnumeratorImpl>(ServiceLocator());
        ZEL_CHECK_RESULT(created->QueryInterface(ICryptoDiskFileEnumerator::iid, reinterpret_cast<void**>(enumerator)));
    });
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Completed. result=" << zel::trace::Result{result};
    return result;
}

}  // namespace encryption::file_encryption::crypto_disk
