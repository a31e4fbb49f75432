/*
 * Checks the run-time descriptions of the crypto disk records and the helpers that work on them
 * through untyped pointers. The first test compares each record's descriptor with the expected id,
 * name and field order. The second calls the vector helpers and pins the result code of good and
 * bad calls. The third runs the operations object of a record on raw storage and the text helper
 * on a string. The tests share no state, but the steps inside each one build on those before.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "encryption/common/crypto_disk_records.h"
#include "encryption/common/ser_descriptor_impl.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;
using namespace encryption::file_encryption::common;

TEST(SerDescriptorTest, DescriptorsNameTheRecordsAndTheirFieldsInOrder) {
    const struct {
        const zel::RecordDescriptor& descriptor;
        std::uint32_t recordId;
        const char* name;
        std::vector<std::string> fields;
    } cases[] = {
        {CryptoDiskHeaderMagic::Descriptor(), 0x742AD38C, "CryptoDiskHeaderMagic", {"magic"}},
        {CryptoDiskSettings::Descriptor(), 0xE94AC75A, "CryptoDiskSettings", {"id", "autoActivation", "lastMountDiskLetter"}},
        {CryptoDiskMeta::Descriptor(), 0x7D5753D9, "CryptoDiskMeta", {"magic", "settings", "diskLabel", "salt", "encryptedKey"}},
        {WrongPassword::Descriptor(), 0x9B678DAF, "WrongPassword", {"id", "count", "lastTime"}},
        {CryptoDiskState::Descriptor(), 0x0A85D9EF, "CryptoDiskState", {"wrongPasswordMap"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.descriptor.recordId, c.recordId);
        EXPECT_STREQ(c.descriptor.name, c.name);
        std::vector<std::string> names;
        // The field array carries no count; it ends at an entry whose name is null, and the loop
        // relies on that terminator.
        for (const zel::FieldDescriptor* field = c.descriptor.fields; field->name; ++field) names.push_back(field->name);
        EXPECT_EQ(names, c.fields) << c.name;
    }
    const zel::FieldDescriptor& wrongPasswordMap = CryptoDiskState::Descriptor().fields[0];
    // A field that holds records names its element type by record id, and its kind combines two
    // flags: a vector, and elements that are records.
    EXPECT_EQ(wrongPasswordMap.typeCode, WrongPassword::recordId);
    EXPECT_EQ(wrongPasswordMap.kind, zel::fieldVector | zel::fieldRecord);
}

TEST(SerDescriptorTest, VectorHelpersAnswerWithTheirCodes) {
    const zel::SerVectorHelper& bytes = serVectorHelper<zel::ByteVector>;
    const zel::SerVectorHelper& records = serVectorHelper<zel::vector_t<WrongPassword>>;
    zel::ByteVector vector;
    std::uint32_t value = 0;
    void* element = nullptr;
    const zel::RecordDescriptor* descriptor = nullptr;

    // The later checks need exactly three elements, so a failed resize ends the test here.
    ASSERT_EQ(bytes.Resize(&vector, 3), zel::sOk);
    EXPECT_EQ(bytes.GetCount(&vector, &value), zel::sOk);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(bytes.GetElement(&vector, 2, &element), zel::sOk);
    EXPECT_EQ(element, &vector[2]);
    // With three elements the last valid index is 2, so index 3 is the first one refused.
    EXPECT_EQ(bytes.GetElement(&vector, 3, &element), zel::eInvalidArgument);
    EXPECT_EQ(bytes.GetElement(&vector, 0, nullptr), zel::eInvalidArgument);
    EXPECT_EQ(bytes.GetCount(&vector, nullptr), zel::eInvalidArgument);
    // Plain bytes have no record descriptor, which is answered with eNotFound; the helper for
    // types that are no vectors answers eNotSupported instead.
    EXPECT_EQ(bytes.GetElementDescriptor(&descriptor), zel::eNotFound);
    EXPECT_EQ(bytes.GetElementSize(&value), zel::sOk);
    EXPECT_EQ(value, 1u);

    EXPECT_EQ(records.GetElementDescriptor(&descriptor), zel::sOk);
    EXPECT_EQ(descriptor, &WrongPassword::Descriptor());
    EXPECT_EQ(records.GetElementSize(&value), zel::sOk);
    EXPECT_EQ(value, sizeof(WrongPassword));

    const NoSerVectorHelperImpl none;
    EXPECT_EQ(none.Resize(&vector, 1), zel::eNotSupported);
    EXPECT_EQ(none.GetCount(&vector, &value), zel::eNotSupported);
    EXPECT_EQ(none.GetElementDescriptor(&descriptor), zel::eNotSupported);
}

TEST(SerDescriptorTest, OperationsObjectsConstructCopyAndDeclineTransfer) {
    const zel::SerObjDescriptorHelper& operations = *CryptoDiskMeta::Descriptor().operations;
    alignas(CryptoDiskMeta) unsigned char storage[sizeof(CryptoDiskMeta)];
    // The storage is raw bytes until this succeeds, and the reference below is valid only for a
    // constructed object.
    ASSERT_EQ(operations.ConstructInPlace(storage, nullptr), zel::sOk);
    auto& constructed = *reinterpret_cast<CryptoDiskMeta*>(storage);
    EXPECT_EQ(constructed, CryptoDiskMeta{});
    CryptoDiskMeta source;
    source.diskLabel = u"copied";
    EXPECT_EQ(operations.Assign(storage, &source), zel::sOk);
    EXPECT_EQ(constructed, source);
    EXPECT_FALSE(operations.Transfer(storage, &source));
    // The compiler knows nothing of an object in this array, so its strings and vectors are
    // released only by this call; `constructed` must not be used afterwards.
    operations.DestroyInPlace(storage);

    EXPECT_EQ(operations.Create(nullptr, nullptr), nullptr);

    const auto& text = static_cast<const zel::SerStringDescriptorHelper&>(
        *serOptionalHelper<zel::string16_t>.ValueOperations());
    zel::string16_t string;
    ASSERT_EQ(text.SetText(&string, u"label", 5), zel::sOk);
    const char16_t* units = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(text.GetText(&string, &units, &length), zel::sOk);
    // The text is compared by pointer and length, so the check does not depend on a terminator.
    EXPECT_EQ(std::u16string_view(units, length), u"label");
}

}  // namespace
