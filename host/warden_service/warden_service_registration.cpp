// One driver-side crypto disk service per host: its containers, mounts and
// enumeration belong to that host; drive letters are the process's.
#include "encryption/driver/crypto_disk_manager.h"
#include "host/host.h"
#include "host/host_service.h"
#include "host/host_tracer.h"
#include "warden/service/crypto_disk_manager_impl.h"

namespace {

zel::Ref<zel::IObject> CreateWardenService(zel::host::Host& host) {
    // The host outlives its services.
    auto log = [&host](std::uint32_t level, std::string_view text) { host.Trace().Write(level, text); };
    return encryption::warden::CreateCryptoDiskManager(encryption::warden::WardenEnvironment::Default(log));
}

}  // namespace

ZEL_HOST_SERVICE(encryption::driver::ICryptoDiskManager::iid, CreateWardenService);
