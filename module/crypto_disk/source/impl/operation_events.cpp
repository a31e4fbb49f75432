/*
 * Each function traces its entry, builds a record of the operation on the stack, hands its address
 * to the broadcaster and traces its end. A failure whose code means cancellation is routed to the
 * cancellation function, so listeners see one kind of outcome for it. Nothing is kept between
 * calls, and with a null broadcaster only the traces remain.
 */
#include "impl/operation_events.h"

#include "frame/check.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {

// The records are built on this stack for one call each; a copy of the path
// failing for want of memory skips the publication rather than throwing.
namespace {

// Swallows what a listener throws as well. The callers are noexcept, so an exception passing this
// point would end the process.
template <class Publish>
void PublishSafely(Publish&& publish) noexcept {
    try {
        publish();
    } catch (...) {
    }
}

}  // namespace

void EventComplete(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                   const operation_type& operation) noexcept {
    ZEL_TRACE(tracer, zel::traceLevelCourse)
        << ZEL_FUNCTION << ' ' << zel::trace::Quoted(path) << " operation: '" << operation << "'.";
    PublishSafely([&] {
        // The path is copied inside the callable so that a failed allocation is caught by
        // PublishSafely. The record dies when the callable returns, so a listener that needs it
        // later must copy it.
        const CryptoDiskOperationResult record{operation, path, zel::sOk};
        if (broadcaster) broadcaster->OnCryptoDiskOperationFinished(&record);
    });
    ZEL_TRACE(tracer, zel::traceLevelCourse) << ZEL_FUNCTION << " Finished.";
}

void EventCancelled(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                    const operation_type& operation) noexcept {
    ZEL_TRACE(tracer, zel::traceLevelCourse)
        << ZEL_FUNCTION << ' ' << zel::trace::Quoted(path) << " operation: '" << operation << "'.";
    PublishSafely([&] {
        const CryptoDiskOperationCancellation record{operation, path};
        if (broadcaster) broadcaster->OnCryptoDiskOperationCancelled(&record);
    });
    ZEL_TRACE(tracer, zel::traceLevelCourse) << ZEL_FUNCTION << " Finished.";
}

void EventFailed(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                 const operation_type& operation, zel::result_t result) noexcept {
    ZEL_TRACE(tracer, zel::traceLevelCourse) << ZEL_FUNCTION << ' ' << zel::trace::Quoted(path)
                                             << " operation: '" << operation << "'; result: "
                                             << zel::trace::Result{result};
    // Cancellation arrives here as an ordinary result code. The cancellation record has no result
    // field, so the code itself appears only in the trace above, and the trace shows both
    // functions for such an operation.
    if (result == zel::eOperationCancelled) {
        EventCancelled(tracer, broadcaster, path, operation);
    } else {
        PublishSafely([&] {
            const CryptoDiskOperationResult record{operation, path, result};
            if (broadcaster) broadcaster->OnCryptoDiskOperationFailed(&record);
        });
    }
    ZEL_TRACE(tracer, zel::traceLevelCourse) << ZEL_FUNCTION << " Finished.";
}

void EventProgress(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                   std::uint32_t percent, const operation_type& operation) noexcept {
    ZEL_TRACE(tracer, zel::traceLevelCourse) << ZEL_FUNCTION << ' ' << zel::trace::Quoted(path)
                                             << " operation: '" << operation << "'; " << percent << "%";
    PublishSafely([&] {
        // The percentage is passed on as given, with no clamping or ordering, so its range is up
        // to the caller.
        const CryptoDiskOperationProgress record{operation, path, percent};
        if (broadcaster) broadcaster->OnCryptoDiskOperationProgress(&record);
    });
    ZEL_TRACE(tracer, zel::traceLevelCourse) << ZEL_FUNCTION << " finished";
}

}  // namespace encryption::file_encryption::crypto_disk
