/*
 * Registers, under the interface id of ICryptoProvider, a factory that passes on the host's
 * options.
 */
#include "host/crypto/crypto_service.h"
#include "host/host.h"
#include "host/host_service.h"

namespace {

zel::Ref<zel::IObject> CreateCryptoService(zel::host::Host& host) {
    return zel::host::MakeCryptoService(host.Options());
}

}  // namespace

ZEL_HOST_SERVICE(zel::ICryptoProvider::iid, CreateCryptoService);
