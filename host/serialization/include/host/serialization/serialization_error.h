// The error object of a failed serializer call, with its field-context chain.
#pragma once

#include <vector>

#include "host/serialization/record_codec.h"
#include "zel/ref.h"
#include "zel/struct_serializer.h"

namespace zel::host {

Ref<ISerializationError> MakeSerializationError(result_t result, std::u16string description,
                                                std::vector<FieldPathEntry> path);

// Runs `body`; a failure is returned as its code with an error object in
// *error (when error is not null).
template <class Body>
result_t RunSerializerCall(ISerializationError** error, Body&& body) {
    if (error) *error = nullptr;
    try {
        body();
        return sOk;
    } catch (const SerializationFailure& failure) {
        if (error) *error = MakeSerializationError(failure.Result(), failure.Description(), failure.Path()).Detach();
        return failure.Result();
    } catch (const std::bad_alloc&) {
        return eOutOfMemory;
    } catch (...) {
        return eUnexpected;
    }
}

}  // namespace zel::host
