// One driver-side crypto disk service per host: its containers, mounts and
// enumeration belong to that host; drive letters are the process's.
#include "encryption/driver/crypto_disk_manager.h"
#include "host/host_service.h"
#include "warden/service/crypto_disk_manager_impl.h"

namespace {

zel::Ref<zel::IObject> CreateWardenService(zel::host::Host&) {
    return encryption::warden::CreateCryptoDiskManager(encryption::warden::WardenEnvironment::Default());
}

}  // namespace

ZEL_HOST_SERVICE(encryption::driver::ICryptoDiskManager::iid, CreateWardenService);
