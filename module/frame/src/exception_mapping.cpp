/*
 * Converts the exception being handled into a result code, so that a function that must not throw
 * can return the failure. The public functions differ only in the tracer, prefixes and level they
 * pack into a Mapping. Map then rethrows the exception, chooses the code by its type and lets the
 * Mapping write the trace. An exception must be in flight when they are called, because a bare
 * throw without one terminates the program.
 */
#include "frame/exception_mapping.h"

#include <new>
#include <stdexcept>

#include "frame/exceptions.h"
#include "frame/trace.h"

namespace zel {
namespace {

constexpr std::string_view conversionErrorText = "<Exception display text conversion error>";

// The prefix, then the chain's full description. The trace text is UTF-8,
// which can hold every UTF-16 text, so the conversion error text is only
// written when the description cannot be built at all.
void TraceChain(ITracer* tracer, std::string_view prefix, std::string_view tail, std::uint32_t level,
                const Exception& exception) noexcept {
    trace::Message message(tracer, level);
    if (!message) return;
    message.Builder() << prefix << tail;
    // Building the description allocates and may throw, which would terminate the program if it
    // left this noexcept function. The prefix is already written by then and stays in the message.
    try {
        message.Builder() << FullDescription(exception);
    } catch (...) {
        message.Builder() << conversionErrorText;
    }
}

void TraceStandard(ITracer* tracer, std::string_view prefix, std::string_view tail, std::uint32_t level,
                   const std::exception& exception) noexcept {
    ZEL_TRACE(tracer, level) << prefix << tail << exception.what();
}

struct Mapping {
    ITracer* tracer;
    std::string_view prefix;
    std::string_view tail;
    std::uint32_t level;

    // A null tracer skips the text and still yields the code.
    result_t Chain(const Exception& exception, result_t result) const noexcept {
        if (tracer) TraceChain(tracer, prefix, tail, level, exception);
        return result;
    }
    result_t Standard(const std::exception& exception, result_t result) const noexcept {
        if (tracer) TraceStandard(tracer, prefix, tail, level, exception);
        return result;
    }
};

result_t Map(const Mapping& mapping) noexcept {
    try {
        // The first matching handler wins, so derived types must stand before their bases. With
        // the Exception handler first, a ResultCodeException would lose its own code and become
        // eUnknownException.
        throw;
    } catch (const contract::RequireViolation& exception) {
        return mapping.Chain(exception, eRequireViolation);
    } catch (const contract::InvariantViolation& exception) {
        return mapping.Chain(exception, eInvariantViolation);
    } catch (const contract::EnsureViolation& exception) {
        return mapping.Chain(exception, eEnsureViolation);
    } catch (const ResultCodeException& exception) {
        // Returning a carried sOk would report the failed call as a success, so it is replaced;
        // other codes pass unchanged.
        return mapping.Chain(exception, exception.Result() == sOk ? eUnexpected : exception.Result());
    } catch (const Exception& exception) {
        return mapping.Chain(exception, eUnknownException);
    } catch (const std::bad_alloc& exception) {
        return mapping.Standard(exception, eOutOfMemory);
    } catch (const std::length_error& exception) {
        return mapping.Standard(exception, eOutOfMemory);
    } catch (const std::exception& exception) {
        return mapping.Standard(exception, eUnknownException);
    } catch (...) {
        // A type outside std::exception has no text to offer, so nothing is traced here even with
        // a tracer.
        return eUnknownException;
    }
}

}  // namespace

result_t MapCurrentExceptionUntraced() noexcept { return Map({nullptr, {}, {}, 0}); }

result_t MapCurrentException(ITracer* tracer, std::string_view prefix, std::uint32_t level) noexcept {
    return Map({tracer, prefix, {}, level});
}

result_t MapCurrentException(ITracer* tracer, std::string_view prefix, std::string_view prefixTail,
                             std::uint32_t level) noexcept {
    return Map({tracer, prefix, prefixTail, level});
}

}  // namespace zel
