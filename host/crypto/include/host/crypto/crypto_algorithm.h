// One algorithm of the crypto service: makes its contexts.
#pragma once

#include <memory>

#include "host/crypto/crypto_modes.h"
#include "zel/crypto_provider.h"
#include "zel/ref.h"

namespace zel::host {

// For a usable algorithm type.
Ref<ICryptoAlgorithm> MakeCryptoAlgorithm(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType);

}  // namespace zel::host
