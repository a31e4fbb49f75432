// Record descriptors: how a module describes its plain records to the host's
// serializers, which read and write them only through these descriptors.
//
// A record is a C++ object of a module. The host never touches its members
// directly: plain values and fixed arrays it copies at their place, vectors,
// optionals and strings it reaches through the helper objects below, nested
// records through their own descriptors. Helpers are immutable statics of the
// module; every operation is safe for concurrent use on distinct objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/allocator.h"
#include "zel/result.h"

namespace zel {

// Host type codes of field values (for a nested record: the record's id).
inline constexpr std::uint32_t typeByte = 0x0F;
inline constexpr std::uint32_t typeChar16 = 0x11;
inline constexpr std::uint32_t typeUInt32 = 0x12;
inline constexpr std::uint32_t typeBool = 0x26;
inline constexpr std::uint32_t typeFileTime = 0x27;  // 64-bit, 100 ns since 1601-01-01 UTC
inline constexpr std::uint32_t typeString16 = 0x40;

// Kind flags of a field descriptor.
inline constexpr std::uint32_t fieldValue = 0x01;
inline constexpr std::uint32_t fieldFixedArray = 0x02;
inline constexpr std::uint32_t fieldVector = 0x04;
inline constexpr std::uint32_t fieldOptional = 0x08;
inline constexpr std::uint32_t fieldRecord = 0x10;

// Operations on one object of a type. A failing operation leaves the target
// destroyed-safe (it can still be destroyed).
struct SerObjDescriptorHelper {
    // Copy-constructs into `storage` from `source`, or default-constructs
    // without one. eOutOfMemory when memory runs out.
    virtual result_t ConstructInPlace(void* storage, const void* source) const = 0;
    // Storage of the type's size from `allocator`, constructed as above; null
    // when the allocator gives none or construction fails.
    virtual void* Create(IAllocator* allocator, const void* source) const = 0;
    virtual void DestroyInPlace(void* object) const = 0;
    virtual result_t Assign(void* target, const void* source) const = 0;
    // An optional fast move of `source` into `target`; false when not done
    // (the caller then assigns).
    virtual bool Transfer(void* target, void* source) const = 0;

    SerObjDescriptorHelper() = default;
    SerObjDescriptorHelper(const SerObjDescriptorHelper&) = delete;
    SerObjDescriptorHelper& operator=(const SerObjDescriptorHelper&) = delete;

protected:
    ~SerObjDescriptorHelper() = default;
};

// The UTF-16 string type adds access to its code units.
struct SerStringDescriptorHelper : SerObjDescriptorHelper {
    // *text stays valid until the string is changed.
    virtual result_t GetText(const void* string, const char16_t** text, std::size_t* length) const = 0;
    virtual result_t SetText(void* string, const char16_t* text, std::size_t length) const = 0;

protected:
    ~SerStringDescriptorHelper() = default;
};

struct RecordDescriptor;

// Access to a vector field. Elements are contiguous: element i lies at the
// address of element 0 plus i times the element size. A missing output
// argument gives eInvalidArgument.
struct SerVectorHelper {
    // New elements are default-constructed. eOutOfMemory when memory runs out.
    virtual result_t Resize(void* vector, std::uint32_t count) const = 0;
    virtual result_t GetCount(const void* vector, std::uint32_t* count) const = 0;
    // eInvalidArgument for an index not below the count.
    virtual result_t GetElement(void* vector, std::uint32_t index, void** element) const = 0;
    // eNotFound when the element type is not a record.
    virtual result_t GetElementDescriptor(const RecordDescriptor** descriptor) const = 0;
    virtual result_t GetElementSize(std::uint32_t* size) const = 0;

    SerVectorHelper() = default;
    SerVectorHelper(const SerVectorHelper&) = delete;
    SerVectorHelper& operator=(const SerVectorHelper&) = delete;

protected:
    ~SerVectorHelper() = default;
};

// Access to an optional field and the description of its inner value type.
struct SerOptionalHelper {
    virtual bool HasValue(const void* optional) const = 0;
    // The inner value's address, or null when absent.
    virtual void* GetValue(void* optional) const = 0;
    // Makes a default-constructed value present and gives its address.
    virtual result_t Emplace(void* optional, void** value) const = 0;
    virtual void Reset(void* optional) const = 0;
    // The inner type's operations; a SerStringDescriptorHelper for typeString16.
    virtual const SerObjDescriptorHelper* ValueOperations() const = 0;

    SerOptionalHelper() = default;
    SerOptionalHelper(const SerOptionalHelper&) = delete;
    SerOptionalHelper& operator=(const SerOptionalHelper&) = delete;

protected:
    ~SerOptionalHelper() = default;
};

struct FieldDescriptor {
    std::uint32_t typeCode = 0;
    const char* name = nullptr;  // null ends a field table
    std::uint32_t kind = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
    // By kind: vector - const SerVectorHelper*; optional - const
    // SerOptionalHelper*; nested record - const RecordDescriptor*; a plain
    // string value - const SerStringDescriptorHelper*; otherwise null.
    const void* companion = nullptr;
};

struct RecordDescriptor {
    std::uint32_t recordId = 0;
    const char* name = nullptr;
    std::size_t size = 0;
    const FieldDescriptor* fields = nullptr;
    const SerObjDescriptorHelper* operations = nullptr;
};

// The record a serializer call works on: {record address, descriptor, 0}.
struct RecordReference {
    void* record = nullptr;
    const RecordDescriptor* descriptor = nullptr;
    void* reserved = nullptr;
};

}  // namespace zel
