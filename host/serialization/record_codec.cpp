/*
 * Converts records to a self-describing blob and back by walking their descriptor tables.
 * EncodeRecord and DecodeRecord check the arguments, handle the blob header and leave the rest to
 * Encoder and Decoder, whose Record, Payload, Vector and Value methods recurse through nested
 * records in matching shape. Both sides test the kind flags in the same order, so a change to one
 * needs the same change in the other. Each keeps a FieldPath of the fields being processed, which
 * a failure copies into its exception. Decoding writes straight into the caller's record, so a
 * failure can leave earlier fields already replaced.
 */
#include "host/serialization/record_codec.h"

#include <cstring>
#include <string_view>

namespace zel::host {
namespace {

// Lower bound per element, used to reject an impossible vector count before the vector is resized.
constexpr std::size_t minimumRecordSize = 8;   // record id and field count
// 1 + 4 + 1 + 4 bytes; FieldsOf uses it to bound the field count before reserving memory.
constexpr std::size_t minimumFieldSize = 10;   // empty name, type, kind and length

// The stack of fields now being encoded or decoded, outermost first. It is empty outside a record,
// so header and argument errors carry no path.
class FieldPath {
public:
    // Pushes a field on entry and pops it on exit, also while an exception unwinds. Scopes must
    // end in reverse order of creation, and a copy would pop twice, hence the deleted copy
    // operations.
    class Scope {
    public:
        Scope(FieldPath& path, const RecordDescriptor& owner, const FieldDescriptor& field) : path_(path) {
            path_.entries_.push_back({owner.name ? owner.name : "", field.name, (field.kind & fieldRecord) == 0,
                                      0xFFFFFFFF});
        }
        ~Scope() { path_.entries_.pop_back(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // Changes the innermost entry, so it is valid only while this scope is on top. Vector
        // loops meet this because the scopes of an element's record are gone before the next index
        // is set.
        void SetIndex(std::uint32_t index) { path_.entries_.back().arrayItemIndex = index; }

    private:
        FieldPath& path_;
    };

    [[noreturn]] void Fail(result_t result, const char16_t* description) const {
        // The exception takes its own copy of the entries, since unwinding the scopes empties the
        // original.
        throw SerializationFailure(result, description, entries_);
    }
    void Check(result_t result, const char16_t* description) const {
        if (Failed(result)) Fail(result, description);
    }

private:
    std::vector<FieldPathEntry> entries_;
};

// Zero means the type has no fixed size, as for strings, or is unknown. Callers refuse such types
// where they need to step through or count elements by size.
std::size_t ValueSize(std::uint32_t typeCode) {
    switch (typeCode) {
        case typeByte:
        case typeBool: return 1;
        case typeChar16: return 2;
        case typeUInt32: return 4;
        case typeFileTime: return 8;
        default: return 0;
    }
}

// Shifting instead of copying memory makes the bytes independent of the machine's order:
// 0x3152535A is stored as 5A 53 52 31, which reads "ZSR1".
template <class Integer>
void StoreLittleEndian(Integer value, unsigned char* out) {
    for (std::size_t i = 0; i < sizeof(Integer); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

template <class Integer>
Integer LoadLittleEndian(const unsigned char* in) {
    Integer value = 0;
    // The byte is widened to Integer before the shift, as a shift by up to 56 bits would not fit
    // an int. The outer cast undoes the promotion of narrow types.
    for (std::size_t i = 0; i < sizeof(Integer); ++i) value |= static_cast<Integer>(Integer{in[i]} << (8 * i));
    return value;
}

const SerStringDescriptorHelper* StringOperations(const void* companion, const FieldPath& path) {
    if (!companion) path.Fail(eInvalidArgument, u"String field without operations");
    // The companion is taken as a pointer to the SerObjDescriptorHelper base, so the cast from
    // void goes there first and then down. Casting directly would skip any address adjustment
    // between the two classes.
    return static_cast<const SerStringDescriptorHelper*>(static_cast<const SerObjDescriptorHelper*>(companion));
}

// Only null is detected. The companion is untyped, so the caller must pick the Companion type that
// matches the field's kind flags.
template <class Companion>
const Companion* CompanionOf(const FieldDescriptor& field, const FieldPath& path) {
    if (!field.companion) path.Fail(eInvalidArgument, u"Field descriptor without companion");
    return static_cast<const Companion*>(field.companion);
}

class Encoder {
public:
    explicit Encoder(ByteVector& out) : out_(out) {}

    void Record(void* record, const RecordDescriptor& descriptor) {
        PutInteger(descriptor.recordId);
        std::uint32_t fieldCount = 0;
        // The table ends at the first entry without a name, and a null table counts as no fields.
        // The count precedes the fields in the blob, so it takes a pass of its own.
        for (const FieldDescriptor* field = descriptor.fields; field && field->name; ++field) ++fieldCount;
        PutInteger(fieldCount);
        for (const FieldDescriptor* field = descriptor.fields; field && field->name; ++field) {
            FieldPath::Scope scope(path_, descriptor, *field);
            Field(static_cast<unsigned char*>(record), *field, scope);
        }
    }

    // The argument's type decides how many bytes are written, so the casts at the call sites are
    // part of the format.
    template <class Integer>
    void PutInteger(Integer value) {
        const std::size_t at = out_.size();
        out_.resize(at + sizeof(Integer));
        StoreLittleEndian(value, out_.data() + at);
    }

private:
    void Field(unsigned char* base, const FieldDescriptor& field, FieldPath::Scope& scope) {
        const std::size_t nameLength = std::strlen(field.name);
        if (nameLength > 0xFF) path_.Fail(eInvalidArgument, u"Field name too long");
        PutInteger(static_cast<std::uint8_t>(nameLength));
        out_.insert(out_.end(), field.name, field.name + nameLength);
        PutInteger(field.typeCode);
        PutInteger(static_cast<std::uint8_t>(field.kind));
        // The payload length is unknown until the payload is written, so a zero is stored and
        // patched afterwards. An offset is kept because growing the output can move its memory.
        // For a u32 field named "id", lengthAt is 8 in an otherwise empty output and the end is
        // 16, so the length is 16 - 8 - 4 = 4.
        const std::size_t lengthAt = out_.size();
        PutInteger(std::uint32_t{0});
        Payload(base + field.offset, field, scope);
        const std::size_t length = out_.size() - lengthAt - 4;
        if (length > 0xFFFFFFFFu) path_.Fail(eInvalidSize, u"Field too large");
        StoreLittleEndian(static_cast<std::uint32_t>(length), out_.data() + lengthAt);
    }

    void Payload(unsigned char* place, const FieldDescriptor& field, FieldPath::Scope& scope) {
        // A vector of records carries both the vector and the record flag, so the vector test must
        // come first; Vector then uses the record flag to choose the element form.
        if (field.kind & fieldVector) {
            Vector(place, field, scope);
        } else if (field.kind & fieldRecord) {
            Record(place, *CompanionOf<RecordDescriptor>(field, path_));
        } else if (field.kind & fieldFixedArray) {
            const std::size_t size = ValueSize(field.typeCode);
            if (size == 0 || field.size % size != 0) path_.Fail(eInvalidType, u"Unsupported fixed array");
            // field.size is the byte size of the whole array: 16 bytes of u32 make four values. No
            // count is written, as the descriptor fixes it.
            for (std::size_t offset = 0; offset < field.size; offset += size) Value(field.typeCode, place + offset, nullptr);
        } else if (field.kind & fieldOptional) {
            const auto* helper = CompanionOf<SerOptionalHelper>(field, path_);
            // A null pointer from GetValue means the optional is empty; then the presence byte 0
            // is the whole payload.
            void* value = helper->GetValue(place);
            PutInteger(static_cast<std::uint8_t>(value ? 1 : 0));
            if (value) Value(field.typeCode, value, helper->ValueOperations());
        } else {
            Value(field.typeCode, place, field.companion);
        }
    }

    void Vector(void* vector, const FieldDescriptor& field, FieldPath::Scope& scope) {
        const auto* helper = CompanionOf<SerVectorHelper>(field, path_);
        std::uint32_t count = 0;
        path_.Check(helper->GetCount(vector, &count), u"Vector count unavailable");
        PutInteger(count);
        const RecordDescriptor* elementDescriptor = nullptr;
        if (field.kind & fieldRecord) {
            path_.Check(helper->GetElementDescriptor(&elementDescriptor), u"Element descriptor unavailable");
        }
        for (std::uint32_t index = 0; index < count; ++index) {
            // Set before the element is fetched, so a failing GetElement is already reported with
            // its index.
            scope.SetIndex(index);
            void* element = nullptr;
            path_.Check(helper->GetElement(vector, index, &element), u"Vector element unavailable");
            if (elementDescriptor) {
                Record(element, *elementDescriptor);
            } else {
                // Elements come without string operations, so a string element ends in the failure
                // of StringOperations.
                Value(field.typeCode, element, nullptr);
            }
        }
    }

    void Value(std::uint32_t typeCode, const void* value, const void* operations) {
        switch (typeCode) {
            case typeByte: PutInteger(*static_cast<const std::uint8_t*>(value)); return;
            case typeBool: PutInteger(static_cast<std::uint8_t>(*static_cast<const bool*>(value) ? 1 : 0)); return;
            case typeChar16: PutInteger(static_cast<std::uint16_t>(*static_cast<const char16_t*>(value))); return;
            case typeUInt32: PutInteger(*static_cast<const std::uint32_t*>(value)); return;
            case typeFileTime: PutInteger(*static_cast<const std::uint64_t*>(value)); return;
            case typeString16: String(value, StringOperations(operations, path_)); return;
            default: path_.Fail(eInvalidType, u"Unsupported field type");
        }
    }

    void String(const void* value, const SerStringDescriptorHelper* operations) {
        const char16_t* text = nullptr;
        std::size_t length = 0;
        path_.Check(operations->GetText(value, &text, &length), u"String text unavailable");
        // The count is in UTF-16 units, not bytes, and is limited to 2^31 - 1.
        if (length > 0x7FFFFFFFu) path_.Fail(eInvalidSize, u"String too long");
        PutInteger(static_cast<std::uint32_t>(length));
        for (std::size_t i = 0; i < length; ++i) PutInteger(static_cast<std::uint16_t>(text[i]));
    }

    ByteVector& out_;
    FieldPath path_;
};

// A cursor over bytes it does not own. It refers to the decoder's path, so an overrun is reported
// with the field being decoded at that moment.
class ByteReader {
public:
    ByteReader(ConstByteRange range, const FieldPath& path) : position_(range.begin), end_(range.end), path_(path) {}

    std::size_t Remaining() const { return static_cast<std::size_t>(end_ - position_); }

    const unsigned char* Take(std::size_t count) {
        // Comparing with what remains, before moving, keeps the position from ever passing the
        // end, however large the count.
        if (count > Remaining()) path_.Fail(eInvalidSize, u"Unexpected end of data");
        const unsigned char* taken = position_;
        position_ += count;
        return taken;
    }
    template <class Integer>
    Integer Get() {
        return LoadLittleEndian<Integer>(Take(sizeof(Integer)));
    }
    void ExpectEnd(const char16_t* description) const {
        if (position_ != end_) path_.Fail(eInvalidSize, description);
    }

private:
    const unsigned char* position_;
    const unsigned char* end_;
    const FieldPath& path_;
};

// The name and payload are views into the input, so the input must outlive the list of fields.
struct EncodedField {
    std::string_view name;
    std::uint32_t typeCode = 0;
    std::uint8_t kind = 0;
    ConstByteRange payload;
    bool truncated = false;  // the data ends inside the payload
};

class Decoder {
public:
    // Splits the record into its fields first, then decodes them in descriptor order. Their order
    // in the data is therefore free and unknown fields are ignored, but a described field that is
    // absent is an error. Each payload gets its own reader, so a field cannot read into its
    // neighbour.
    void Record(ByteReader& in, void* record, const RecordDescriptor& descriptor) {
        if (in.Get<std::uint32_t>() != descriptor.recordId) path_.Fail(eInvalidType, u"Unexpected record id");
        const auto encodedFields = FieldsOf(in);
        for (const FieldDescriptor* field = descriptor.fields; field && field->name; ++field) {
            FieldPath::Scope scope(path_, descriptor, *field);
            const EncodedField& encoded = Find(encodedFields, *field);
            ByteReader payload(encoded.payload, path_);
            Payload(payload, static_cast<unsigned char*>(record) + field->offset, *field, scope);
            // Checked after decoding so that an error deeper inside the cut payload is reported
            // first, with its longer path. It catches payloads that decode anyway: a u32 field
            // claiming 10 bytes with only 4 present reads well but is still cut off.
            if (encoded.truncated) path_.Fail(eInvalidSize, u"Unexpected end of data");
            payload.ExpectEnd(u"Unexpected data after the field");
        }
        // The cut field may be one the descriptor does not know, which the loop above never looks
        // at.
        if (!encodedFields.empty() && encodedFields.back().truncated) {
            path_.Fail(eInvalidSize, u"Unexpected end of data");
        }
    }

    const FieldPath& Path() const { return path_; }

private:
    // The fields of a record. A payload that runs past the data ends the list
    // and is marked, so that the error is reported inside that field.
    std::vector<EncodedField> FieldsOf(ByteReader& in) {
        const auto count = in.Get<std::uint32_t>();
        // Checked before the reserve below, so a false count cannot demand huge memory: 100
        // remaining bytes allow at most 10 fields.
        if (count > in.Remaining() / minimumFieldSize) path_.Fail(eInvalidSize, u"Field count exceeds the data");
        std::vector<EncodedField> fields;
        fields.reserve(count);
        for (std::uint32_t index = 0; index < count; ++index) {
            EncodedField& field = fields.emplace_back();
            const auto nameLength = in.Get<std::uint8_t>();
            field.name = {reinterpret_cast<const char*>(in.Take(nameLength)), nameLength};
            field.typeCode = in.Get<std::uint32_t>();
            field.kind = in.Get<std::uint8_t>();
            const auto length = in.Get<std::uint32_t>();
            // A length beyond the data is reduced to what is left, and the break below ends the
            // list, since nothing can follow such a field.
            field.truncated = length > in.Remaining();
            const std::size_t available = field.truncated ? in.Remaining() : length;
            const unsigned char* payload = in.Take(available);
            field.payload = {payload, payload + available};
            if (field.truncated) break;
        }
        return fields;
    }

    // Searches the whole list instead of stopping at the first match, so a repeated field is
    // refused, not resolved by position. The type code and kind must equal the descriptor's
    // exactly; no conversion takes place.
    const EncodedField& Find(const std::vector<EncodedField>& fields, const FieldDescriptor& field) {
        const EncodedField* found = nullptr;
        for (const EncodedField& encoded : fields) {
            if (encoded.name != field.name) continue;
            if (found) path_.Fail(eInvalidArgument, u"Field appears twice");
            found = &encoded;
        }
        // In cut data the wanted field may have been in the lost part, so the end of data is
        // reported instead of a missing field.
        if (!found && !fields.empty() && fields.back().truncated) path_.Fail(eInvalidSize, u"Unexpected end of data");
        if (!found) path_.Fail(eNotFound, u"Field is missing");
        if (found->typeCode != field.typeCode || found->kind != static_cast<std::uint8_t>(field.kind)) {
            path_.Fail(eInvalidType, u"Field type does not match");
        }
        return *found;
    }

    void Payload(ByteReader& in, unsigned char* place, const FieldDescriptor& field, FieldPath::Scope& scope) {
        if (field.kind & fieldVector) {
            Vector(in, place, field, scope);
        } else if (field.kind & fieldRecord) {
            Record(in, place, *CompanionOf<RecordDescriptor>(field, path_));
        } else if (field.kind & fieldFixedArray) {
            const std::size_t size = ValueSize(field.typeCode);
            if (size == 0 || field.size % size != 0) path_.Fail(eInvalidType, u"Unsupported fixed array");
            // The array has no count in the data, so the payload must match the described byte
            // size exactly; this is settled before the first element is overwritten.
            if (in.Remaining() != field.size) path_.Fail(eInvalidSize, u"Fixed array of the wrong size");
            for (std::size_t offset = 0; offset < field.size; offset += size) {
                Value(in, field.typeCode, place + offset, nullptr);
            }
        } else if (field.kind & fieldOptional) {
            Optional(in, place, field);
        } else {
            Value(in, field.typeCode, place, field.companion);
        }
    }

    void Optional(ByteReader& in, void* optional, const FieldDescriptor& field) {
        const auto* helper = CompanionOf<SerOptionalHelper>(field, path_);
        const auto presence = in.Get<std::uint8_t>();
        if (presence > 1) path_.Fail(eInvalidArgument, u"Invalid presence flag");
        if (presence == 0) {
            // An absent value clears whatever the caller's optional held before.
            helper->Reset(optional);
            return;
        }
        void* value = nullptr;
        // Creates the value inside the optional and returns its address, into which it is then
        // decoded.
        path_.Check(helper->Emplace(optional, &value), u"Optional value unavailable");
        Value(in, field.typeCode, value, helper->ValueOperations());
    }

    void Vector(ByteReader& in, void* vector, const FieldDescriptor& field, FieldPath::Scope& scope) {
        const auto* helper = CompanionOf<SerVectorHelper>(field, path_);
        const auto count = in.Get<std::uint32_t>();
        const RecordDescriptor* elementDescriptor = nullptr;
        if (field.kind & fieldRecord) {
            path_.Check(helper->GetElementDescriptor(&elementDescriptor), u"Element descriptor unavailable");
            // Encoded records vary in size, so only a lower bound can be tested: 20 remaining
            // bytes allow at most 2 elements. The records themselves find any shortage later.
            if (count > in.Remaining() / minimumRecordSize) path_.Fail(eInvalidSize, u"Element count exceeds the data");
        } else {
            const std::size_t size = ValueSize(field.typeCode);
            if (size == 0) path_.Fail(eInvalidType, u"Unsupported vector element type");
            // Values of fixed size must fill the payload exactly: three u32 need 12 bytes. The
            // division comes first so that count * size is computed only when it cannot overflow.
            if (in.Remaining() / size < count || in.Remaining() != count * size) {
                path_.Fail(eInvalidSize, u"Element count does not match the data");
            }
        }
        // Resized once, after the count has been checked and before element addresses are taken.
        path_.Check(helper->Resize(vector, count), u"Vector cannot be resized");
        for (std::uint32_t index = 0; index < count; ++index) {
            scope.SetIndex(index);
            void* element = nullptr;
            path_.Check(helper->GetElement(vector, index, &element), u"Vector element unavailable");
            if (elementDescriptor) {
                Record(in, element, *elementDescriptor);
            } else {
                Value(in, field.typeCode, element, nullptr);
            }
        }
    }

    void Value(ByteReader& in, std::uint32_t typeCode, void* value, const void* operations) {
        switch (typeCode) {
            case typeByte: *static_cast<std::uint8_t*>(value) = in.Get<std::uint8_t>(); return;
            case typeBool: {
                const auto flag = in.Get<std::uint8_t>();
                // Only 0 and 1 are accepted; another byte is an error and is not read as true.
                if (flag > 1) path_.Fail(eInvalidArgument, u"Invalid boolean value");
                *static_cast<bool*>(value) = flag == 1;
                return;
            }
            case typeChar16: *static_cast<char16_t*>(value) = static_cast<char16_t>(in.Get<std::uint16_t>()); return;
            case typeUInt32: *static_cast<std::uint32_t*>(value) = in.Get<std::uint32_t>(); return;
            case typeFileTime: *static_cast<std::uint64_t*>(value) = in.Get<std::uint64_t>(); return;
            case typeString16: String(in, value, StringOperations(operations, path_)); return;
            default: path_.Fail(eInvalidType, u"Unsupported field type");
        }
    }

    void String(ByteReader& in, void* value, const SerStringDescriptorHelper* operations) {
        const auto length = in.Get<std::uint32_t>();
        // Dividing the remaining bytes avoids overflow from doubling the length, and guards the
        // allocation below: 11 bytes left allow 5 units.
        if (length > in.Remaining() / 2) path_.Fail(eInvalidSize, u"String exceeds the data");
        std::u16string text(length, u'\0');
        for (char16_t& unit : text) unit = static_cast<char16_t>(in.Get<std::uint16_t>());
        // The text is complete before it is handed over, so a string that fails to decode leaves
        // the target untouched.
        path_.Check(operations->SetText(value, text.data(), text.size()), u"String cannot be set");
    }

    FieldPath path_;
};

void CheckArguments(const RecordReference& record, const SerializationOptions& options) {
    // These errors belong to no field, so they are raised with an empty path.
    const FieldPath noPath;
    if (!record.record || !record.descriptor) noPath.Fail(eInvalidArgument, u"No record");
    if (options.flags != 0) noPath.Fail(eInvalidArgument, u"Unknown serialization flags");
    if (options.formatVersion != recordFormatVersion) noPath.Fail(eInvalidVersion, u"Unknown format version");
}

}  // namespace

ByteVector EncodeRecord(const RecordReference& record, const SerializationOptions& options) {
    CheckArguments(record, options);
    ByteVector out;
    // The encoder appends to out by reference. If it throws, the partial blob is discarded with
    // out.
    Encoder encoder(out);
    encoder.PutInteger(recordBlobSignature);
    encoder.PutInteger(recordFormatVersion);
    encoder.Record(record.record, *record.descriptor);
    return out;
}

void DecodeRecord(const RecordReference& record, const SerializationOptions& options, ConstByteRange input) {
    CheckArguments(record, options);
    Decoder decoder;
    // The reader keeps a reference to the decoder's path, so the decoder has to be created first
    // and outlive it.
    ByteReader in(input, decoder.Path());
    if (in.Get<std::uint32_t>() != recordBlobSignature) decoder.Path().Fail(eInvalidSignature, u"Not a record blob");
    if (in.Get<std::uint32_t>() != recordFormatVersion) decoder.Path().Fail(eInvalidVersion, u"Unknown format version");
    decoder.Record(in, record.record, *record.descriptor);
    // The record must use up the input; trailing bytes are an error, though by now the record has
    // been filled in.
    in.ExpectEnd(u"Unexpected data after the record");
}

}  // namespace zel::host
