// The boundary of every crypto service operation: running out of memory
// becomes a result code instead of an exception crossing the interface.
#pragma once

#include <new>
#include <stdexcept>

#include "zel/result.h"

namespace zel::host {

template <class Body>
result_t GuardedCall(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return eOutOfMemory;
    } catch (const std::length_error&) {
        return eOutOfMemory;
    }
}

}  // namespace zel::host
