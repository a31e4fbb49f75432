/*
 * Describes the crypto disk records to the host's structure serializer. Each record has a table of
 * fields, closed by an empty entry, and a Descriptor() that joins the table with the record's id,
 * name, size and object helper. Records nest through these descriptors: the table of
 * CryptoDiskMeta points to those of its magic and settings.
 */
#include "encryption/common/crypto_disk_records.h"

#include <cstddef>

#include "encryption/common/ser_descriptor_impl.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

using common::serObjDescriptor;
using common::serOptionalHelper;
using common::serVectorHelper;

// `Member` serves only for its size, which is that of the C++ object itself: for a vector field it
// is the size of the vector object, not of its contents.
template <class Record, class Member>
zel::FieldDescriptor Field(std::uint32_t typeCode, const char* name, std::uint32_t kind, std::size_t offset,
                           const void* companion = nullptr) {
    return {typeCode, name, kind, offset, sizeof(Member), companion};
}

// Takes name, offset and size from the member, so renaming it also changes the name in the
// descriptor. Type code, kind and companion don't follow the member's type and must be changed
// along with it.
#define ZEL_FIELD(Record, member, typeCode, kind, companion) \
    Field<Record, decltype(Record::member)>(typeCode, #member, kind, offsetof(Record, member), companion)

const zel::FieldDescriptor headerMagicFields[] = {
    ZEL_FIELD(CryptoDiskHeaderMagic, magic, zel::typeByte, zel::fieldVector, &serVectorHelper<zel::ByteVector>),
    {},
};

// A plain value has no companion, while an optional one needs the helper instantiated for the type
// it wraps, here char16_t.
const zel::FieldDescriptor settingsFields[] = {
    ZEL_FIELD(CryptoDiskSettings, id, zel::typeByte, zel::fieldFixedArray, nullptr),
    ZEL_FIELD(CryptoDiskSettings, autoActivation, zel::typeBool, zel::fieldValue, nullptr),
    ZEL_FIELD(CryptoDiskSettings, lastMountDiskLetter, zel::typeChar16, zel::fieldValue | zel::fieldOptional,
              &serOptionalHelper<char16_t>),
    {},
};

// For a nested record the type code is its recordId and the companion its descriptor. Those
// Descriptor() calls run while this table is being initialised.
const zel::FieldDescriptor metaFields[] = {
    ZEL_FIELD(CryptoDiskMeta, magic, CryptoDiskHeaderMagic::recordId, zel::fieldRecord,
              &CryptoDiskHeaderMagic::Descriptor()),
    ZEL_FIELD(CryptoDiskMeta, settings, CryptoDiskSettings::recordId, zel::fieldRecord,
              &CryptoDiskSettings::Descriptor()),
    ZEL_FIELD(CryptoDiskMeta, diskLabel, zel::typeString16, zel::fieldValue | zel::fieldOptional,
              &serOptionalHelper<zel::string16_t>),
    ZEL_FIELD(CryptoDiskMeta, salt, zel::typeByte, zel::fieldVector, &serVectorHelper<zel::ByteVector>),
    ZEL_FIELD(CryptoDiskMeta, encryptedKey, zel::typeByte, zel::fieldVector, &serVectorHelper<zel::ByteVector>),
    {},
};

const zel::FieldDescriptor wrongPasswordFields[] = {
    ZEL_FIELD(WrongPassword, id, zel::typeByte, zel::fieldFixedArray, nullptr),
    ZEL_FIELD(WrongPassword, count, zel::typeUInt32, zel::fieldValue, nullptr),
    ZEL_FIELD(WrongPassword, lastTime, zel::typeFileTime, zel::fieldValue, nullptr),
    {},
};

// The companion slot holds the vector helper here, so the element record is identified by its
// recordId in the type code.
const zel::FieldDescriptor stateFields[] = {
    ZEL_FIELD(CryptoDiskState, wrongPasswordMap, WrongPassword::recordId, zel::fieldVector | zel::fieldRecord,
              &serVectorHelper<zel::vector_t<WrongPassword>>),
    {},
};

#undef ZEL_FIELD

template <class Record>
zel::RecordDescriptor MakeDescriptor(const char* name, const zel::FieldDescriptor* fields) {
    return {Record::recordId, name, sizeof(Record), fields, &serObjDescriptor<Record>};
}

}  // namespace

// The function-local static is built on first use, which lets a table call this during static
// initialisation. Its address stays the same afterwards, so other tables can keep a pointer to it.
const zel::RecordDescriptor& CryptoDiskHeaderMagic::Descriptor() {
    static const auto descriptor = MakeDescriptor<CryptoDiskHeaderMagic>("CryptoDiskHeaderMagic", headerMagicFields);
    return descriptor;
}

const zel::RecordDescriptor& CryptoDiskSettings::Descriptor() {
    static const auto descriptor = MakeDescriptor<CryptoDiskSettings>("CryptoDiskSettings", settingsFields);
    return descriptor;
}

const zel::RecordDescriptor& CryptoDiskMeta::Descriptor() {
    static const auto descriptor = MakeDescriptor<CryptoDiskMeta>("CryptoDiskMeta", metaFields);
    return descriptor;
}

const zel::RecordDescriptor& WrongPassword::Descriptor() {
    static const auto descriptor = MakeDescriptor<WrongPassword>("WrongPassword", wrongPasswordFields);
    return descriptor;
}

const zel::RecordDescriptor& CryptoDiskState::Descriptor() {
    static const auto descriptor = MakeDescriptor<CryptoDiskState>("CryptoDiskState", stateFields);
    return descriptor;
}

}  // namespace encryption::file_encryption::crypto_disk
