// One algorithm of the crypto service: makes its contexts.
#pragma once

#include <memory>

#include "host/crypto/crypto_modes.h"
#include "host/host_options.h"
#include "zel/crypto_provider.h"
#include "zel/ref.h"

namespace zel::host {

// For a usable algorithm type; its password derivations do at least the work
// of `passwordCost`.
Ref<ICryptoAlgorithm> MakeCryptoAlgorithm(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType,
                                          const PasswordCost& passwordCost);

}  // namespace zel::host
