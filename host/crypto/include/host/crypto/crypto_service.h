// The host's crypto service on OpenSSL 3.
//
// Crypto mode 0 is the default provider; crypto mode 1 is the FIPS provider
// and is usable only where that provider is installed. Per mode, one block
// algorithm (types 1 and 5: AES-256 in CBC mode with ciphertext stealing, so
// that encryption keeps the length of inputs of 16 bytes and more) and one
// streaming algorithm (type 3: ChaCha20, type 7: AES-256-CTR; any length).
// Every context runs with a zero IV: a key is meant for one message, such as
// the wrapped disk key under a password-derived key with a fresh salt.
// Key-derivation mode 4 (crypto mode 0) is Argon2id, mode 5 (crypto mode 1)
// PBKDF2-HMAC-SHA-256, each at no less than the host's password cost
// (password_derivation.h). Keys are 32 bytes.
// Random bytes come from the system's generator (getrandom).
#pragma once

#include "host/host_options.h"
#include "zel/crypto_provider.h"
#include "zel/ref.h"

namespace zel::host {

inline constexpr std::uint32_t cryptoModeDefault = 0;
inline constexpr std::uint32_t cryptoModeFips = 1;
inline constexpr std::uint32_t algorithmBlockDefault = 1;
inline constexpr std::uint32_t algorithmStreamingDefault = 3;
inline constexpr std::uint32_t algorithmBlockFips = 5;
inline constexpr std::uint32_t algorithmStreamingFips = 7;
inline constexpr std::uint32_t keyDerivationArgon2id = 4;
inline constexpr std::uint32_t keyDerivationPbkdf2Fips = 5;
inline constexpr std::size_t cryptoKeySize = 32;

// Derives passwords at the cost of `options`: the full cost unless a test
// lowered it.
Ref<ICryptoProvider> MakeCryptoService(const HostOptions& options = {});

}  // namespace zel::host
