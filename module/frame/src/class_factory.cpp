/*
 * Turns an exception caught during object construction into a result code, and supplies a factory
 * that creates nothing.
 */
#include "frame/class_factory.h"

#include "frame/exception_mapping.h"

namespace zel {

namespace detail {

// Must be called from a catch handler, because the mapping rethrows the current exception to learn
// its type.
result_t MapConstructionException(IServiceLocator* locator) noexcept {
    Ref<ITracer> tracer;
    if (Failed(QueryService(locator, tracer))) return MapCurrentExceptionUntraced();
    return MapCurrentException(tracer.Get(), "Exception during object construction: ", traceLevelFailure);
}

}  // namespace detail

result_t NotImplementedObjectFactory::CreateInstance(IServiceLocator*, iid_t, void** out) noexcept {
    if (!out) return eInvalidArgument;
    *out = nullptr;
    return eNotImplemented;
}

}  // namespace zel
