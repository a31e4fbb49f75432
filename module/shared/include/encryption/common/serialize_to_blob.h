// The meta record to and from its blob, through the host's structure
// serializer. Failures raise zel::CheckResultFailedException whose message
// ends with the serialisation error report.
#pragma once

#include "encryption/common/crypto_disk_records.h"
#include "zel/service_locator.h"
#include "zel/string.h"
#include "zel/struct_serializer.h"

namespace encryption::file_encryption::common {

// `blob` is replaced as a whole on success and untouched on failure.
void SerializeStructToBlob(zel::IServiceLocator* locator, const crypto_disk::CryptoDiskMeta& record,
                           zel::ByteVector& blob);
// Fills `record` in place; after a failure it may be partly filled.
void DeserializeStruct(zel::IServiceLocator* locator, zel::ConstByteRange blob, crypto_disk::CryptoDiskMeta& record);

// The report of a failed call: the code and description line, then one block
// per link of the field-context chain. Each line ends with a line feed.
zel::string16_t SerializationErrorReport(zel::ISerializationError* error);

}  // namespace encryption::file_encryption::common
