/*
 * Saves and loads single records through storage writers and readers. A record is encoded into one
 * buffer and passed on in one Write; loading fills a buffer of the size the reader reports and
 * then decodes it. Committing is left to the caller.
 */
#include "host/host_object.h"
#include "host/serialization/record_codec.h"
#include "host/storage/data_storage_service.h"

namespace zel::host {
namespace {

// Shared by both directions, so a change here also affects how values already stored are decoded.
constexpr SerializationOptions storageOptions{0, recordFormatVersion};

// Only the code of a codec failure is returned; its other details are dropped.
template <class Body>
result_t Guarded(Body&& body) {
    try {
        return body();
    } catch (const SerializationFailure& failure) {
        return failure.Result();
    } catch (const std::bad_alloc&) {
        return eOutOfMemory;
    }
}

class StorageSerializer final : public HostObject<IStorageSerializer> {
public:
    result_t WriteRecord(const RecordReference& record, IStorageWriter* writer) override {
        if (!writer) return eInvalidArgument;
        return Guarded([&] {
            const ByteVector bytes = EncodeRecord(record, storageOptions);
            return writer->Write(bytes);
        });
    }

    result_t ReadRecord(const RecordReference& record, IStorageReader* reader) override {
        if (!reader) return eInvalidArgument;
        return Guarded([&] {
            std::size_t size = 0;
            result_t result = reader->GetSize(&size);
            if (Failed(result)) return result;
            ByteVector bytes(size);
            std::size_t filled = 0;
            // A reader may deliver less than asked: for 10 bytes it can give 6 and then 4. Getting
            // 0 before the buffer is full ends in eInvalidSize, as the loop would otherwise never
            // finish.
            while (filled < size) {
                std::size_t got = 0;
                result = reader->Read(bytes.data() + filled, size - filled, &got);
                if (Failed(result)) return result;
                if (got == 0) return eInvalidSize;
                filled += got;
            }
            DecodeRecord(record, storageOptions, bytes);
            return sOk;
        });
    }
};

}  // namespace

Ref<IStorageSerializer> MakeStorageSerializer() { return MakeHostObject<StorageSerializer>(); }

}  // namespace zel::host
