// The host's structure serializer (interface id 0x08C25A9C) and the error
// objects it reports failures with.
//
// The byte form is the host's: self-describing (record id, then every field
// with its name, type code and kind), read by field name, so that an unknown
// field is skipped and a missing or malformed one is an error that names it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/mutable_byte_range.h"
#include "zel/object.h"
#include "zel/record_descriptor.h"
#include "zel/string.h"

namespace zel {

// Options of a serializer call; callers pass {0, 1}.
struct SerializationOptions {
    std::uint32_t flags = 0;          // none defined; must be 0
    std::uint32_t formatVersion = 1;  // the byte form to write; 1 is the only one
};

// What one link of a field-context chain names.
struct FieldErrorInfo {
    const char* objectName = nullptr;  // the record's name
    const char* fieldName = nullptr;
    bool fieldIsValue = false;         // false for a nested record or records
    std::uint32_t arrayItemIndex = 0xFFFFFFFF;  // the vector element, or 0xFFFFFFFF
};

// One link of the chain, outermost field first.
struct IFieldErrorContext : IObject {
    static constexpr iid_t iid = 0x8A6B996D;

    // The strings stay valid while this object lives.
    virtual result_t GetInfo(FieldErrorInfo* info) = 0;
    // sOk and the next link, or sFalse and null at the end of the chain.
    virtual result_t GetNext(IFieldErrorContext** next) = 0;

protected:
    ~IFieldErrorContext() = default;
};

// A failed serializer call. QueryInterface(IFieldErrorContext::iid) gives the
// first link of the chain, or eInterfaceNotSupported when there is none.
struct ISerializationError : IObject {
    // Not named by the framework's callers; chosen by this host.
    static constexpr iid_t iid = 0x2F3C8A51;

    virtual result_t GetResult(result_t* result) = 0;
    virtual result_t GetDescription(string16_t* description) = 0;

protected:
    ~ISerializationError() = default;
};

// Every operation gives, on failure, an error object in *error (the caller
// owns it; null on success). Safe for concurrent use; the record must not be
// used by another thread during a call.
struct IStructSerializer : IObject {
    static constexpr iid_t iid = 0x08C25A9C;

    // Writes the record into the start of `output`. eBufferTooSmall when the
    // range is smaller than Measure's size. `reserved` must be 0.
    virtual result_t Write(const RecordReference& record, std::uint32_t reserved,
                           const SerializationOptions& options, MutableByteRange output,
                           ISerializationError** error) = 0;
    // The number of bytes Write needs.
    virtual result_t Measure(const RecordReference& record, const SerializationOptions& options,
                             std::size_t* size, ISerializationError** error) = 0;
    // Fills the record from exactly the bytes of `input`. After a failure the
    // record may be partly filled.
    virtual result_t Read(const RecordReference& record, const SerializationOptions& options,
                          ConstByteRange input, ISerializationError** error) = 0;

protected:
    ~IStructSerializer() = default;
};

}  // namespace zel
