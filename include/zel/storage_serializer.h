// The host's storage serializer (interface id 0x16FB48D6): records to and
// from the values of the data storage, in the structure serializer's form.
#pragma once

#include "zel/data_storage.h"
#include "zel/object.h"
#include "zel/record_descriptor.h"

namespace zel {

// Safe for concurrent use; the record must not be used by another thread
// during a call.
struct IStorageSerializer : IObject {
    static constexpr iid_t iid = 0x16FB48D6;

    // Writes the whole record through `writer`.
    virtual result_t WriteRecord(const RecordReference& record, IStorageWriter* writer) = 0;
    // Fills the record from all bytes of `reader`. A value that is not a
    // well-formed record of this descriptor fails with the decoder's code
    // (eInvalidSize, eInvalidSignature, eInvalidType, eNotFound ...).
    virtual result_t ReadRecord(const RecordReference& record, IStorageReader* reader) = 0;

protected:
    ~IStorageSerializer() = default;
};

}  // namespace zel
