/*
 * Offers the record codec as an interface that writes, measures and reads records in memory
 * supplied by the caller. Each method runs its body inside RunSerializerCall together with the
 * caller's error slot, and reports bad arguments by throwing SerializationFailure there. The class
 * has no fields, so calls share no state through it.
 */
#include "host/serialization/struct_serializer_service.h"

#include <algorithm>

#include "host/host_object.h"
#include "host/serialization/record_codec.h"
#include "host/serialization/serialization_error.h"

namespace zel::host {
namespace {

class StructSerializer final : public HostObject<IStructSerializer> {
public:
    result_t Write(const RecordReference& record, std::uint32_t reserved, const SerializationOptions& options,
                   MutableByteRange output, ISerializationError** error) override {
        return RunSerializerCall(error, [&] {
            // A null begin with a non-null end is refused, but a range with both null passes as
            // empty and fails the size check below unless the record encodes to zero bytes.
            if (reserved != 0 || (!output.begin && output.end)) {
                throw SerializationFailure(eInvalidArgument, u"Invalid write arguments", {});
            }
            // Encoding into a temporary first keeps the output range untouched when encoding fails
            // or the result does not fit.
            const ByteVector bytes = EncodeRecord(record, options);
            if (bytes.size() > output.Size()) {
                throw SerializationFailure(eBufferTooSmall, u"Output range too small", {});
            }
            std::copy(bytes.begin(), bytes.end(), output.begin);
        });
    }

    result_t Measure(const RecordReference& record, const SerializationOptions& options, std::size_t* size,
                     ISerializationError** error) override {
        return RunSerializerCall(error, [&] {
            // Measuring does a full encode and discards the bytes, so it costs about as much as
            // encoding for Write.
            if (!size) throw SerializationFailure(eInvalidArgument, u"No size output", {});
            *size = EncodeRecord(record, options).size();
        });
    }

    result_t Read(const RecordReference& record, const SerializationOptions& options, ConstByteRange input,
                  ISerializationError** error) override {
        return RunSerializerCall(error, [&] {
            if (input.Size() != 0 && !input.begin) throw SerializationFailure(eInvalidArgument, u"No input", {});
            DecodeRecord(record, options, input);
        });
    }
};

}  // namespace

Ref<IStructSerializer> MakeStructSerializer() { return MakeHostObject<StructSerializer>(); }

}  // namespace zel::host
