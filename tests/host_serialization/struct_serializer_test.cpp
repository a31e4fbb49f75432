/*
 * Checks the record serializer by writing records to byte blobs, reading them back, and damaging
 * the blobs in between. A record is handed over as a reference that pairs the object with a
 * descriptor of its fields, and writing takes two steps: Measure gives the size, then Write fills
 * a range of that size. When a call fails, it also yields an error object, which ChainOf flattens
 * into a result, a description and a list of field links that the tests can compare. Fields are
 * matched by name, which the tests use to try layouts that differ between writer and reader.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "encryption/common/crypto_disk_records.h"
#include "encryption/common/ser_descriptor_impl.h"
#include "host/serialization/struct_serializer_service.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;
using encryption::file_encryption::common::serObjDescriptor;
using zel::Ref;

// An error object copied into plain values. The default, a result of sOk with no links, stands for
// no error at all.
struct Chain {
    zel::result_t result = zel::sOk;
    std::u16string description;
    std::vector<zel::FieldErrorInfo> links;
};

// Collects the links from the outermost field inwards. A null error gives the default chain; an
// error without field context still gives its result and description, but no links.
Chain ChainOf(zel::ISerializationError* error) {
    Chain chain;
    if (!error) return chain;
    error->GetResult(&chain.result);
    error->GetDescription(&chain.description);
    Ref<zel::IFieldErrorContext> link;
    if (zel::Failed(error->QueryInterface(zel::IFieldErrorContext::iid, link.ReceiveVoid()))) return chain;
    while (link) {
        zel::FieldErrorInfo info;
        link->GetInfo(&info);
        chain.links.push_back(info);
        // Starts empty in each round, so a last link that hands out nothing leaves it null and
        // ends the loop. The current link is held until its successor has been received.
        Ref<zel::IFieldErrorContext> next;
        link->GetNext(next.Receive());
        link = next;
    }
    return chain;
}

class StructSerializerTest : public ::testing::Test {
protected:
    // Measures first and gives Write exactly that many bytes, so a disagreement between the two
    // calls shows up as a failure here. It uses EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    template <class Record>
    zel::ByteVector Write(Record& record) {
        const auto reference = MakeRecordReference(record);
        std::size_t size = 0;
        Ref<zel::ISerializationError> error;
        EXPECT_EQ(serializer->Measure(reference, {}, &size, error.Receive()), zel::sOk);
        zel::ByteVector blob(size);
        EXPECT_EQ(serializer->Write(reference, 0, {}, {blob.data(), blob.data() + blob.size()}, error.Receive()),
                  zel::sOk);
        return blob;
    }

    // Passes the result through unchecked, since many callers expect a failure and inspect both
    // the result and the error.
    template <class Record>
    zel::result_t Read(const zel::ByteVector& blob, Record& record, Ref<zel::ISerializationError>& error) {
        return serializer->Read(MakeRecordReference(record), {}, zel::ConstByteRange(blob), error.Receive());
    }

    // Gives a value to fields that a default record leaves unset. The label has non-ASCII letters,
    // so the text has to survive as UTF-16 and not just as ASCII.
    static CryptoDiskMeta FullMeta() {
        CryptoDiskMeta meta;
        meta.settings.id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        meta.settings.autoActivation = true;
        meta.settings.lastMountDiskLetter = u'K';
        meta.diskLabel = u"Vault \u00e9t\u00e9";
        meta.salt.assign(64, 0x5A);
        meta.encryptedKey.assign(76, 0xC3);
        return meta;
    }

    // Gives elements that differ in each field: counts 1, 2, 3 and times 0, 1000, 2000, so swapped
    // or repeated elements break the comparison.
    static CryptoDiskState StateOfThree() {
        CryptoDiskState state;
        for (unsigned char i = 0; i < 3; ++i) state.wrongPasswordMap.push_back({DiskId{i}, i + 1u, 1000u * i});
        return state;
    }

    Ref<zel::IStructSerializer> serializer = zel::host::MakeStructSerializer();
};

TEST_F(StructSerializerTest, RecordsRoundTripWithOptionalFieldsAbsentAndPresent) {
    for (CryptoDiskMeta original : {CryptoDiskMeta{}, FullMeta()}) {
        const zel::ByteVector blob = Write(original);
        CryptoDiskMeta read;
        // The target starts with old values. Reading the default record must clear them, or the
        // comparison with the original below fails.
        read.diskLabel = u"stale";
        read.salt = {9};
        Ref<zel::ISerializationError> error;
        ASSERT_EQ(Read(blob, read, error), zel::sOk);
        EXPECT_FALSE(error);
        EXPECT_EQ(read, original);
    }
    CryptoDiskState state = StateOfThree();
    const zel::ByteVector blob = Write(state);
    CryptoDiskState read;
    Ref<zel::ISerializationError> error;
    ASSERT_EQ(Read(blob, read, error), zel::sOk);
    EXPECT_EQ(read, state);
}

TEST_F(StructSerializerTest, WriteIntoTooSmallRangeFailsAndTouchesNothing) {
    CryptoDiskMeta meta = FullMeta();
    const zel::ByteVector blob = Write(meta);
    // One byte short of what is needed. The 0xEE fill shows that the size is checked before the
    // first byte is written, as even a partial write would change it.
    zel::ByteVector small(blob.size() - 1, 0xEE);
    Ref<zel::ISerializationError> error;
    EXPECT_EQ(serializer->Write(MakeRecordReference(meta), 0, {}, {small.data(), small.data() + small.size()},
                                error.Receive()),
              zel::eBufferTooSmall);
    EXPECT_EQ(small, zel::ByteVector(blob.size() - 1, 0xEE));
    EXPECT_EQ(ChainOf(error.Get()).result, zel::eBufferTooSmall);
}

TEST_F(StructSerializerTest, EveryTruncationIsRejectedWithAnError) {
    CryptoDiskMeta meta = FullMeta();
    const zel::ByteVector blob = Write(meta);
    // Tries each length from 0 to one below the full size. Whatever the cut hits, the read must
    // fail, and the error object must carry the same result as the return value.
    for (std::size_t length = 0; length < blob.size(); ++length) {
        const zel::ByteVector truncated(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(length));
        CryptoDiskMeta read;
        Ref<zel::ISerializationError> error;
        const zel::result_t result = Read(truncated, read, error);
        ASSERT_TRUE(zel::Failed(result)) << "length " << length;
        ASSERT_TRUE(error);
        EXPECT_EQ(ChainOf(error.Get()).result, result);
    }
}

TEST_F(StructSerializerTest, CorruptedBytesAreRejectedOrReadWithoutHarm) {
    CryptoDiskState state = StateOfThree();
    const zel::ByteVector blob = Write(state);
    // Counts refused changes. Each byte is set to up to four values, skipping the one it already
    // has, and the total must exceed the blob's length, so on average more than one change per
    // byte has to be noticed. A change that lands in a value may be read without complaint; a
    // refusal must come with an error object.
    std::size_t rejected = 0;
    for (std::size_t at = 0; at < blob.size(); ++at) {
        for (unsigned char value : {0x00, 0x01, 0x7F, 0xFF}) {
            zel::ByteVector corrupted = blob;
            if (corrupted[at] == value) continue;
            corrupted[at] = value;
            CryptoDiskState read;
            Ref<zel::ISerializationError> error;
            if (zel::Failed(Read(corrupted, read, error))) {
                ++rejected;
                EXPECT_TRUE(error);
            }
        }
    }
    // Structure bytes are everywhere but in the values; most changes break it.
    EXPECT_GT(rejected, blob.size());
}

TEST_F(StructSerializerTest, ErrorInsideVectorElementNamesTheElementAndField) {
    CryptoDiskState state = StateOfThree();
    zel::ByteVector blob = Write(state);
    // The third element's "count" field: change its type code.
    const std::string name = "count";
    std::size_t found = 0, at = 0;
    // A field name is stored after its length, so a match needs the byte 5 followed by "count".
    // The search starts at 1 to have a byte before it, and the bound keeps the byte after the name
    // inside the blob. The third match leaves the position just behind the name, at the type code.
    for (std::size_t i = 1; i + name.size() < blob.size(); ++i) {
        if (blob[i - 1] == name.size() && std::equal(name.begin(), name.end(), blob.begin() + i) && ++found == 3) {
            at = i + name.size();
        }
    }
    // Stays 0 when fewer than three names were found, which would otherwise damage the wrong byte.
    ASSERT_NE(at, 0u);
    // Flipping one bit changes the byte whatever its value was.
    blob[at] ^= 0x01;
    CryptoDiskState read;
    Ref<zel::ISerializationError> error;
    ASSERT_EQ(Read(blob, read, error), zel::eInvalidType);
    const Chain chain = ChainOf(error.Get());
    // The first link is the vector in the outer record, with index 2 for the third element; the
    // second is the field inside that element. A field that is not part of an array carries the
    // index 0xFFFFFFFF.
    ASSERT_EQ(chain.links.size(), 2u);
    EXPECT_STREQ(chain.links[0].objectName, "CryptoDiskState");
    EXPECT_STREQ(chain.links[0].fieldName, "wrongPasswordMap");
    EXPECT_FALSE(chain.links[0].fieldIsValue);
    EXPECT_EQ(chain.links[0].arrayItemIndex, 2u);
    EXPECT_STREQ(chain.links[1].objectName, "WrongPassword");
    EXPECT_STREQ(chain.links[1].fieldName, "count");
    EXPECT_TRUE(chain.links[1].fieldIsValue);
    EXPECT_EQ(chain.links[1].arrayItemIndex, 0xFFFFFFFFu);
}

TEST_F(StructSerializerTest, ErrorsWithoutFieldContextHaveNoChain) {
    // Fails at the signature, before any field is looked at, so the error has a result but no
    // links.
    const zel::ByteVector garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    CryptoDiskMeta read;
    Ref<zel::ISerializationError> error;
    EXPECT_EQ(Read(garbage, read, error), zel::eInvalidSignature);
    EXPECT_TRUE(ChainOf(error.Get()).links.empty());

    // A well-formed blob of a different record type gets past the signature and is refused at the
    // record id, again before the fields.
    CryptoDiskSettings settings;
    zel::ByteVector blob = Write(settings);
    CryptoDiskMeta other;
    EXPECT_EQ(Read(blob, other, error), zel::eInvalidType);  // another record's id
    EXPECT_TRUE(ChainOf(error.Get()).links.empty());
}

// The settings record as a later version might have it, with one more field.
struct Later {
    // Shares the id of the real settings record, so blobs of either layout pass the id check of
    // the other and the difference is met at the fields.
    static constexpr std::uint32_t recordId = CryptoDiskSettings::recordId;
    static const zel::RecordDescriptor& Descriptor() {
        // The list carries no count; the empty descriptor at its end marks where it stops. The new
        // field comes first, so a reader that does not know it has to skip it correctly to reach
        // the others.
        static const zel::FieldDescriptor fields[] = {
            {zel::typeUInt32, "futureField", zel::fieldValue, offsetof(Later, futureField), 4, nullptr},
            {zel::typeByte, "id", zel::fieldFixedArray, offsetof(Later, id), 16, nullptr},
            {zel::typeBool, "autoActivation", zel::fieldValue, offsetof(Later, autoActivation), 1, nullptr},
            {zel::typeChar16, "lastMountDiskLetter", zel::fieldValue | zel::fieldOptional,
             offsetof(Later, lastMountDiskLetter), sizeof(std::optional<char16_t>),
             &encryption::file_encryption::common::serOptionalHelper<char16_t>},
            {},
        };
        static const zel::RecordDescriptor descriptor{recordId, "CryptoDiskSettings", sizeof(Later), fields,
                                                      &serObjDescriptor<Later>};
        return descriptor;
    }
    std::uint32_t futureField = 77;
    DiskId id{7};
    bool autoActivation = true;
    std::optional<char16_t> lastMountDiskLetter = u'Q';
};

TEST_F(StructSerializerTest, FieldsAreReadByNameSkippingUnknownAndNamingMissing) {
    Later later;
    const zel::ByteVector blob = Write(later);
    CryptoDiskSettings read;
    Ref<zel::ISerializationError> error;
    // The blob holds futureField, which the reading record does not describe; it is passed over
    // and the known fields still arrive.
    ASSERT_EQ(Read(blob, read, error), zel::sOk);
    EXPECT_EQ(read.id, later.id);
    EXPECT_TRUE(read.autoActivation);
    EXPECT_EQ(read.lastMountDiskLetter, u'Q');

    // Now the other way round: the blob lacks a field that the reading record requires.
    // futureField is not marked optional, so the read fails and the single link names it.
    CryptoDiskSettings settings;
    settings.id = {3};
    const zel::ByteVector complete = Write(settings);
    Later older;
    EXPECT_EQ(Read(complete, older, error), zel::eNotFound);
    const Chain chain = ChainOf(error.Get());
    ASSERT_EQ(chain.links.size(), 1u);
    EXPECT_STREQ(chain.links[0].objectName, "CryptoDiskSettings");
    EXPECT_STREQ(chain.links[0].fieldName, "futureField");
}

TEST_F(StructSerializerTest, InvalidOptionsAreRefused) {
    CryptoDiskMeta meta;
    std::size_t size = 0;
    Ref<zel::ISerializationError> error;
    EXPECT_EQ(serializer->Measure(MakeRecordReference(meta), {0, 2}, &size, error.Receive()), zel::eInvalidVersion);
    EXPECT_EQ(serializer->Measure(MakeRecordReference(meta), {1, 1}, &size, error.Receive()), zel::eInvalidArgument);
    // A reference with a descriptor but no object is refused already while measuring.
    EXPECT_EQ(serializer->Measure({nullptr, &CryptoDiskMeta::Descriptor(), nullptr}, {}, &size, error.Receive()),
              zel::eInvalidArgument);
}

}  // namespace
