// The host's tracer service (interface id 0x6EF3329B).
//
// Protocol: a writer asks RequestRecord for a record at a level. Only when the
// answer is sOk and record->buffer is set does it format text (narrow, UTF-8,
// no terminating zero) into the buffer, enlarging it through the owner, and
// hands it back with Emit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/object.h"

namespace zel {

struct ITracer;

struct TraceRecord {
    char* buffer = nullptr;   // granted by the tracer
    ITracer* owner = nullptr;  // set by the writer to the tracer that granted it
};

inline constexpr std::uint32_t traceLevelFailure = 300;
inline constexpr std::uint32_t traceLevelCourse = 700;
inline constexpr std::uint32_t traceLevelDetail = 800;
// Passed in place of a level to RequestRecord to enlarge a granted record.
inline constexpr std::uint32_t traceRequestEnlarge = 1000;

struct ITracer : IObject {
    static constexpr iid_t iid = 0x6EF3329B;

    // With a level: grants a record whose buffer holds `capacity` bytes, or
    // answers sFalse / a failure for an unwanted level (buffer stays null).
    // With traceRequestEnlarge: grows record->buffer to `capacity` bytes,
    // keeping its content; on failure the buffer is released and set to null.
    // Safe for concurrent use.
    virtual result_t RequestRecord(std::uint32_t level, TraceRecord* record, std::size_t capacity) = 0;

    // Takes ownership of `buffer` (from RequestRecord) and writes its first
    // `size` bytes as one message.
    virtual result_t Emit(char* buffer, std::size_t size) = 0;

protected:
    ~ITracer() = default;
};

}  // namespace zel
