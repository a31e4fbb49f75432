/*
 * Takes records through the serializer of a test host and back, and pins the exact error text when
 * that fails. The fixture builds one host for each test; SerializeStructToBlob and
 * DeserializeStruct get the serializer through its locator and raise an exception on failure. Most
 * failure cases serialize a good record first, damage the blob at a known place and then compare
 * the report, which lists the fields from the outer record to the inner one. One test calls the
 * serializer directly, and the last one makes the host refuse it.
 */
#include <gtest/gtest.h>

#include "encryption/common/serialize_to_blob.h"
#include "frame/exceptions.h"
#include "test_host.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;
using encryption::file_encryption::common::DeserializeStruct;
using encryption::file_encryption::common::SerializationErrorReport;
using encryption::file_encryption::common::SerializeStructToBlob;
using zel::ByteVector;

class SerializeToBlobTest : public ::testing::Test {
protected:
    // The message of the exception DeserializeStruct raises for `blob`.
    std::u16string FailureOf(const ByteVector& blob, zel::result_t expected) {
        // The record read into is discarded, since only the code and the message of the failure
        // matter. The code is checked here, so callers compare just the text.
        CryptoDiskMeta meta;
        try {
            DeserializeStruct(host->Locator(), blob, meta);
        } catch (const zel::CheckResultFailedException& exception) {
            EXPECT_EQ(exception.Result(), expected);
            return exception.Message();
        }
        ADD_FAILURE() << "no exception";
        // Reached only if nothing was thrown: the failure is already recorded, and the empty text
        // lets the caller go on to its own checks.
        return {};
    }

    static bool EndsWith(const std::u16string& text, const std::u16string& tail) {
        // The length comes first because the subtraction is unsigned and would wrap for a text
        // shorter than the tail.
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    // Declared before the host that uses it: members are destroyed in reverse order, so the host
    // is gone before its directory is removed.
    zel::testing::TemporaryDirectory stateDirectory;
    std::unique_ptr<zel::host::Host> host = zel::testing::MakeTestHost(stateDirectory.Path(), false);
};

TEST_F(SerializeToBlobTest, MetaRoundTripsWithOptionalFieldsAbsentAndPresent) {
    // Every field given at construction: an optional that starts empty and is
    // assigned later makes GCC 12 at -O2 with the sanitizers warn that the
    // string inside may be read uninitialised.
    const CryptoDiskMeta full{.settings = {.id = {0xDE, 0xAD}, .autoActivation = true, .lastMountDiskLetter = u'E'},
                              .diskLabel = u"Archive",
                              .salt = ByteVector(64, 3),
                              .encryptedKey = ByteVector(76, 4)};
    for (const CryptoDiskMeta& original : {CryptoDiskMeta{}, full}) {
        ByteVector blob;
        SerializeStructToBlob(host->Locator(), original, blob);
        CryptoDiskMeta read;
        // A new CryptoDiskMeta already holds the right magic; clearing it means the comparison
        // below passes only if the blob brought it back.
        read.magic.magic.clear();
        DeserializeStruct(host->Locator(), blob, read);
        EXPECT_EQ(read, original);
    }
    CryptoDiskMeta fresh;
    EXPECT_FALSE(fresh.diskLabel || fresh.settings.lastMountDiskLetter);
    EXPECT_EQ(fresh.magic.magic, ByteVector(cryptoDiskHeaderMagicBytes.begin(), cryptoDiskHeaderMagicBytes.end()));
}

TEST_F(SerializeToBlobTest, EmptyTruncatedAndCorruptedBlobsRaiseWithTheReport) {
    const std::u16string function = u"encryption::file_encryption::common::DeserializeStruct ";
    const std::u16string endOfData = u"error code=8000005c error description=Unexpected end of data\n";
    // With no data at all the reader fails before it enters a field, so the message ends after the
    // error line and has no field context.
    std::u16string message = FailureOf({}, zel::eInvalidSize);
    EXPECT_EQ(message, function + endOfData);

    CryptoDiskMeta meta;
    meta.diskLabel = u"Label";
    ByteVector blob;
    SerializeStructToBlob(host->Locator(), meta, blob);
    // encryptedKey is the last field of the record, so a cut of three bytes at the end is reported
    // there.
    message = FailureOf(ByteVector(blob.begin(), blob.end() - 3), zel::eInvalidSize);
    EXPECT_EQ(message.rfind(function, 0), 0u);
    EXPECT_TRUE(EndsWith(message, u"******** Field context error short info ********\n"
                                  u"ObjectName=CryptoDiskMeta\nFieldName=encryptedKey\nFieldIsValue=1\n"));

    // The settings' bool holds 2: the chain names the nested record's field.
    const std::string name = "autoActivation";
    // Field names stand in the blob as plain text, which lets the test find the value without
    // knowing the offsets of the fields before it.
    auto at = std::search(blob.begin(), blob.end(), name.begin(), name.end());
    // The write below goes through this iterator, so a name that is not found must end the test.
    ASSERT_NE(at, blob.end());
    *(at + static_cast<std::ptrdiff_t>(name.size()) + 9) = 2;  // after type code, kind and length
    // The name has 14 characters and 9 more bytes follow it, so the changed byte is 23 past the
    // match. The blob keeps its length, and only the value is at fault.
    message = FailureOf(blob, zel::eInvalidArgument);
    EXPECT_TRUE(EndsWith(message, u"error code=80000046 error description=Invalid boolean value\n"
                                  u"******** Field context error short info ********\n"
                                  u"ObjectName=CryptoDiskMeta\nFieldName=settings\nFieldIsValue=0\n"
                                  u"******** Field context error short info ********\n"
                                  u"ObjectName=CryptoDiskSettings\nFieldName=autoActivation\nFieldIsValue=1\n"))
        << std::string(message.begin(), message.end());
}

TEST_F(SerializeToBlobTest, ReportNamesTheVectorElement) {
    CryptoDiskState state;
    // Three elements, so that the index expected in the report, 2, differs from both the first
    // index and the count.
    for (unsigned char i = 0; i < 3; ++i) state.wrongPasswordMap.push_back({DiskId{i}, 1, 2});
    zel::Ref<zel::IStructSerializer> serializer = host->Service<zel::IStructSerializer>();
    std::size_t size = 0;
    zel::Ref<zel::ISerializationError> error;
    // Measure gives the exact size for the buffer that Write fills; both must see the same
    // unchanged record.
    ASSERT_EQ(serializer->Measure(MakeRecordReference(state), {}, &size, error.Receive()), zel::sOk);
    ByteVector blob(size);
    ASSERT_EQ(serializer->Write(MakeRecordReference(state), 0, {}, {blob.data(), blob.data() + size}, error.Receive()),
              zel::sOk);
    blob.erase(blob.end() - 2, blob.end());  // inside the third element's lastTime
    CryptoDiskState read;
    // Called directly, the serializer returns its code and hands out an error object, from which
    // the report is then built; nothing is thrown.
    ASSERT_EQ(serializer->Read(MakeRecordReference(read), {}, blob, error.Receive()), zel::eInvalidSize);
    EXPECT_EQ(SerializationErrorReport(error.Get()),
              u"error code=8000005c error description=Unexpected end of data\n"
              u"******** Field context error short info ********\n"
              u"ObjectName=CryptoDiskState\nFieldName=wrongPasswordMap\nFieldIsValue=0\nArrayItemIndex=2\n"
              u"******** Field context error short info ********\n"
              u"ObjectName=WrongPassword\nFieldName=lastTime\nFieldIsValue=1\n");
}

TEST_F(SerializeToBlobTest, MissingSerializerRaisesTheLocatorsCodeAndKeepsTheBlob) {
    // The refusal has to be in place before the call, which asks the locator for the serializer.
    host->RefuseService(zel::IStructSerializer::iid, zel::eNotFound);
    ByteVector blob = {1, 2, 3};
    try {
        SerializeStructToBlob(host->Locator(), CryptoDiskMeta{}, blob);
        ADD_FAILURE() << "no exception";
    } catch (const zel::CheckResultFailedException& exception) {
        EXPECT_EQ(exception.Result(), zel::eNotFound);
        // No serializer ran, so there is no report, and the message is just the function's name
        // and a space.
        EXPECT_EQ(exception.Message(), u"encryption::file_encryption::common::SerializeStructToBlob ");
    }
    // The output must stay as it was when the call fails before any data is produced.
    EXPECT_EQ(blob, (ByteVector{1, 2, 3}));
}

}  // namespace
