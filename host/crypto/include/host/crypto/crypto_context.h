// A key of one algorithm of the crypto service.
#pragma once

#include <memory>

#include "host/crypto/crypto_modes.h"
#include "host/crypto/secure_bytes.h"
#include "zel/crypto_provider.h"
#include "zel/ref.h"

namespace zel::host {

// Takes over `key` (cryptoKeySize bytes) for a usable algorithm type.
Ref<ICryptoContext> MakeCryptoContext(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType,
                                      std::unique_ptr<SecureBytes> key);

}  // namespace zel::host
