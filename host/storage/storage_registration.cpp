/*
 * Registers the data storage and the storage serializer as host services. The storage opens its
 * database in the host's state directory, while the serializer takes nothing from the host.
 */
#include <stdexcept>
#include <string>

#include "host/host.h"
#include "host/host_service.h"
#include "host/storage/data_storage_service.h"

namespace {

zel::Ref<zel::IObject> CreateDataStorage(zel::host::Host& host) {
    zel::Ref<zel::IDataStorage> storage;
    const zel::result_t result = zel::host::MakeDataStorage(host.StateDirectory(), storage);
    // A factory returns a reference and no result code, so a failure is thrown, with the code
    // printed as an unsigned decimal.
    if (zel::Failed(result)) {
        throw std::runtime_error("the data storage in " + host.StateDirectory().string() + " cannot be opened: " +
                                 std::to_string(static_cast<std::uint32_t>(result)));
    }
    return storage;
}

zel::Ref<zel::IObject> CreateStorageSerializer(zel::host::Host&) { return zel::host::MakeStorageSerializer(); }

}  // namespace

ZEL_HOST_SERVICE(zel::IDataStorage::iid, CreateDataStorage);
ZEL_HOST_SERVICE(zel::IStorageSerializer::iid, CreateStorageSerializer);
