/*
 * Creates file stream objects and hands them out through the stream interface. FinalConstruct
 * fetches the placeholder service first, because opening an existing file is refused without it;
 * CreateFileW then builds a stream object, initialises it with that service and queries it for the
 * interface. Failures inside CreateFileW are caught there, traced with the arguments and returned
 * as a result code.
 */
#include "encryption/common/file_factory_impl.h"

#include "encryption/common/file_io.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"

namespace encryption::file_encryption::common {

FileFactoryImp::FileFactoryImp(zel::IServiceLocator* locator)
    : zel::TracerProvider(locator), zel::ServiceLocatorProvider(locator) {}

zel::result_t FileFactoryImp::FinalConstruct() {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION,
                            [&] { ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), placeholders_)); });
}

zel::result_t FileFactoryImp::CreateFileW(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                          std::uint32_t openMode, std::uint32_t attributes, zel::IIO** stream) {
    try {
        // The throw is caught below, so a null stream pointer is traced like the other failures.
        if (!stream) ZEL_THROW_RESULT(zel::eInvalidArgument, "null stream");
        *stream = nullptr;
        // The reference is local, so a failure in either of the next two steps drops the object.
        zel::Ref<FileIoImpl> file = zel::MakeObject<FileIoImpl>(ServiceLocator());
        ZEL_CHECK_RESULT(file->Init(path, access, share, openMode, attributes, placeholders_));
        ZEL_CHECK_RESULT(file->QueryInterface(zel::IIO::iid, reinterpret_cast<void**>(stream)));
        return zel::sOk;
    } catch (...) {
        // A null path can get here, since it is Init that refuses it, so the trace replaces it
        // with an empty text.
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " Failed to create file=[" << (path ? path : u"") << "], access mode=["
            << zel::trace::hex << access << "], share mode=[" << share << "], disposition=[" << openMode
            << "], attributes=[" << attributes << "]." << zel::trace::dec;
        return zel::MapCurrentException(Tracer(), ZEL_FUNCTION, " ", zel::traceLevelFailure);
    }
}

}  // namespace encryption::file_encryption::common
