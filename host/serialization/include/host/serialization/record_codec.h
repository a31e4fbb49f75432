// The host's self-describing byte form of records, shared by the structure
// serializer and the storage serializer.
//
//   blob   := u32 signature "ZSR1" | u32 formatVersion | record
//   record := u32 recordId | u32 fieldCount | field*
//   field  := u8 nameLength | name | u32 typeCode | u8 kind | u32 payloadLength | payload
//
// All numbers are little-endian. A payload is, by kind: a value; u8 presence
// and the value when present (optional); the elements back to back (fixed
// array); u32 count and the elements (vector); a record (nested record).
// Values: byte 1, bool 1 (0 or 1), UTF-16 unit 2, u32 4, time 8, string u32
// unit count and the units. Fields are found by name, unknown ones skipped.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zel/record_descriptor.h"
#include "zel/string.h"
#include "zel/struct_serializer.h"

namespace zel::host {

inline constexpr std::uint32_t recordBlobSignature = 0x3152535A;  // "ZSR1"
inline constexpr std::uint32_t recordFormatVersion = 1;

// Where in a record an error happened: one entry per field, outermost first.
struct FieldPathEntry {
    std::string objectName;
    std::string fieldName;
    bool fieldIsValue = false;
    std::uint32_t arrayItemIndex = 0xFFFFFFFF;
};

class SerializationFailure : public std::exception {
public:
    SerializationFailure(result_t result, std::u16string description, std::vector<FieldPathEntry> path)
        : result_(result), description_(std::move(description)), path_(std::move(path)) {}

    const char* what() const noexcept override { return "record serialization failed"; }
    result_t Result() const { return result_; }
    const std::u16string& Description() const { return description_; }
    const std::vector<FieldPathEntry>& Path() const { return path_; }

private:
    result_t result_;
    std::u16string description_;
    std::vector<FieldPathEntry> path_;
};

// Both throw SerializationFailure (and std::bad_alloc) on failure.
ByteVector EncodeRecord(const RecordReference& record, const SerializationOptions& options);
void DecodeRecord(const RecordReference& record, const SerializationOptions& options, ConstByteRange input);

}  // namespace zel::host
