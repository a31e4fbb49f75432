// Any input is either rejected with an error object or read into a record
// that writes back to bytes which read to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encryption/common/crypto_disk_records.h"
#include "host/serialization/struct_serializer_service.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;

// Created on first use and kept for the whole process, so inputs do not pay for a new serializer
// each time.
zel::IStructSerializer& Serializer() {
    static zel::Ref<zel::IStructSerializer> serializer = zel::host::MakeStructSerializer();
    return *serializer;
}

template <class Record>
void ReadAndRewrite(const std::uint8_t* data, std::size_t size) {
    Record record;
    zel::Ref<zel::ISerializationError> error;
    const zel::result_t result = Serializer().Read(MakeRecordReference(record), {}, {data, data + size}, error.Receive());
    if (zel::Failed(result)) {
        // A refusal must come with an error object, and that object must report the same code the
        // call returned.
        zel::result_t reported = zel::sOk;
        if (!error || zel::Failed(error->GetResult(&reported)) || reported != result) std::abort();
        return;
    }
    // Measure gives the exact size first, and Write then fills a buffer of just that size.
    std::size_t measured = 0;
    if (zel::Failed(Serializer().Measure(MakeRecordReference(record), {}, &measured, error.Receive()))) std::abort();
    zel::ByteVector bytes(measured);
    if (zel::Failed(Serializer().Write(MakeRecordReference(record), 0, {}, {bytes.data(), bytes.data() + measured},
                                       error.Receive()))) {
        std::abort();
    }
    // A fresh record, so no value left from the first read can hide a field that was not written.
    // Records are compared rather than bytes, since the input need not be spelled the way Write
    // spells it.
    Record again;
    if (zel::Failed(Serializer().Read(MakeRecordReference(again), {}, bytes, error.Receive())) || !(again == record)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both record types get the whole input, independently of each other.
    ReadAndRewrite<CryptoDiskMeta>(data, size);
    ReadAndRewrite<CryptoDiskState>(data, size);
    return 0;
}
