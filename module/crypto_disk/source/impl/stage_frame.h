// The boundary of a stage of an asynchronous disk operation: whatever the
// stage throws is traced at 300 under the stage's name, traced again as
// "Got an error: " with its code, and answered as the stage's result.
#pragma once

#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "zel/result.h"
#include "zel/tracer.h"

namespace encryption::file_encryption::crypto_disk {

template <class Body>
zel::result_t StageFrame(zel::ITracer* tracer, const char* function, Body&& body) noexcept {
    try {
        body();
        return zel::sOk;
    } catch (...) {
        const zel::result_t result = zel::MapCurrentException(tracer, function, " ", zel::traceLevelFailure);
        ZEL_TRACE(tracer, zel::traceLevelFailure) << function << " Got an error: " << zel::trace::Result{result};
        return result;
    }
}

}  // namespace encryption::file_encryption::crypto_disk
