/*
 * Converts the meta record to a blob and back with the host's serializer, which is looked up for
 * every call and guided by CryptoDiskMeta::Descriptor(). Writing takes two passes, one to measure
 * and one to fill a buffer of that size. When the serializer fails, its error object is turned
 * into text that goes into the exception.
 */
#include "encryption/common/serialize_to_blob.h"

#include <string>

#include "frame/check.h"
#include "frame/object.h"

namespace encryption::file_encryption::common {
namespace {

// Shared by measuring, writing and reading, so that the three agree.
constexpr zel::SerializationOptions options{0, 1};

zel::string16_t Utf16(const std::string& text) { return zel::trace::ToUtf16(text); }

// Lower-case without leading zeros; the loop runs at least once, so 0 gives "0". Digits emerge
// lowest first and are put in front: 26 yields "a", then "1a".
zel::string16_t Hex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return Utf16(text);
}

void AppendFieldContexts(zel::ISerializationError* error, zel::string16_t& report) {
    zel::Ref<zel::IFieldErrorContext> link;
    // An error object that doesn't offer this interface simply adds no blocks.
    if (zel::Failed(error->QueryInterface(zel::IFieldErrorContext::iid, link.ReceiveVoid()))) return;
    while (link) {
        zel::FieldErrorInfo info;
        // A link whose info can't be read is skipped, but the walk goes on to the next.
        if (zel::Succeeded(link->GetInfo(&info))) {
            report += u"******** Field context error short info ********\n";
            report += u"ObjectName=" + Utf16(info.objectName ? info.objectName : "") + u"\n";
            report += u"FieldName=" + Utf16(info.fieldName ? info.fieldName : "") + u"\n";
            report += info.fieldIsValue ? u"FieldIsValue=1\n" : u"FieldIsValue=0\n";
            // This value marks a field that isn't an array item, so the index line is left out.
            if (info.arrayItemIndex != 0xFFFFFFFF) {
                report += u"ArrayItemIndex=" + Utf16(std::to_string(info.arrayItemIndex)) + u"\n";
            }
        }
        zel::Ref<zel::IFieldErrorContext> next;
        if (link->GetNext(next.Receive()) != zel::sOk) break;
        link = next;
    }
}

// `function` is the caller's name, so a failed lookup is reported under the public function and
// not under this helper.
zel::Ref<zel::IStructSerializer> StructSerializer(zel::IServiceLocator* locator, const char* function) {
    zel::Ref<zel::IStructSerializer> serializer;
    const zel::result_t result = zel::QueryService(locator, serializer);
    if (zel::Failed(result)) zel::ThrowCheckResultFailed(ZEL_SOURCE_FILE, __LINE__, result, function);
    return serializer;
}

zel::RecordReference ReferenceTo(const crypto_disk::CryptoDiskMeta& record) {
    // The serializer only reads the record it writes.
    return {const_cast<crypto_disk::CryptoDiskMeta*>(&record), &crypto_disk::CryptoDiskMeta::Descriptor(), nullptr};
}

}  // namespace

zel::string16_t SerializationErrorReport(zel::ISerializationError* error) {
    zel::string16_t report;
    if (!error) return report;
    zel::result_t code = zel::sOk;
    // Without a code the description is dropped as well, yet the field contexts below are still
    // tried.
    if (zel::Succeeded(error->GetResult(&code))) {
        // The cast prints a negative code as its 32-bit pattern: -2147024809 becomes 80070057.
        report += u"error code=" + Hex(static_cast<std::uint32_t>(code)) + u" ";
        zel::string16_t description;
        if (zel::Succeeded(error->GetDescription(&description))) report += u"error description=" + description;
        report += u"\n";
    }
    AppendFieldContexts(error, report);
    return report;
}

void SerializeStructToBlob(zel::IServiceLocator* locator, const crypto_disk::CryptoDiskMeta& record,
                           zel::ByteVector& blob) {
    const auto serializer = StructSerializer(locator, ZEL_FUNCTION);
    const zel::RecordReference reference = ReferenceTo(record);
    std::size_t size = 0;
    zel::Ref<zel::ISerializationError> error;
    // Measure and Write must get the same record and options, because the buffer is sized by the
    // first call and filled by the second.
    const zel::result_t measured = serializer->Measure(reference, options, &size, error.Receive());
    if (zel::Failed(measured)) ZEL_THROW_RESULT(measured, SerializationErrorReport(error.Get()));
    zel::ByteVector bytes(size, 0);
    const zel::result_t written =
        serializer->Write(reference, 0, options, {bytes.data(), bytes.data() + bytes.size()}, error.Receive());
    if (zel::Failed(written)) ZEL_THROW_RESULT(written, SerializationErrorReport(error.Get()));
    blob = std::move(bytes);
}

void DeserializeStruct(zel::IServiceLocator* locator, zel::ConstByteRange blob, crypto_disk::CryptoDiskMeta& record) {
    const auto serializer = StructSerializer(locator, ZEL_FUNCTION);
    zel::Ref<zel::ISerializationError> error;
    const zel::result_t read =
        serializer->Read({&record, &crypto_disk::CryptoDiskMeta::Descriptor(), nullptr}, options, blob, error.Receive());
    if (zel::Failed(read)) ZEL_THROW_RESULT(read, SerializationErrorReport(error.Get()));
}

}  // namespace encryption::file_encryption::common
