// What one guess of a password costs: the key derivations of the crypto
// service. Key-derivation mode 4 is Argon2id (RFC 9106, version 0x13) through
// libargon2; mode 5, the one for the FIPS provider, is PBKDF2-HMAC-SHA-256.
//
// The caller's iteration count reads as PBKDF2-HMAC-SHA-256 iterations and
// may raise the work, never lower it below the host's PasswordCost: mode 5
// runs max(count, floor) iterations; mode 4 runs max(floor, ceil(count /
// 150 000)) passes over the fixed memory, since one pass over 64 MiB costs
// at least what 150 000 such iterations cost.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <variant>

#include "host/host_options.h"
#include "zel/result.h"
#include "zel/string.h"

namespace zel::host {

struct Argon2idParameters {
    std::uint32_t passes = 0;
    std::uint32_t memoryKiB = 0;
    std::uint32_t lanes = 0;  // also the number of threads
    bool operator==(const Argon2idParameters&) const = default;
};

struct Pbkdf2Parameters {
    std::uint32_t iterations = 0;
    bool operator==(const Pbkdf2Parameters&) const = default;
};

using PasswordDerivation = std::variant<Argon2idParameters, Pbkdf2Parameters>;

inline constexpr std::uint32_t iterationsPerArgon2idPass = 150000;

// The work for `iterations` in key-derivation mode 4 or 5 (any other mode is
// read as 4).
PasswordDerivation PlanPasswordDerivation(std::uint32_t keyDerivationMode, std::uint32_t iterations,
                                          const PasswordCost& cost);

// Fills `key` by Argon2id. `secret` and `associatedData` may be empty.
// eInvalidArgument for what the library refuses (a salt under 8 bytes, too
// little memory for the lanes), eOutOfMemory when its memory cannot be had.
result_t DeriveArgon2id(const Argon2idParameters& parameters, ConstByteRange password, ConstByteRange salt,
                        ConstByteRange secret, ConstByteRange associatedData, std::span<unsigned char> key);

// Fills `key` by PBKDF2-HMAC-SHA-256 from `libraryContext` (null: OpenSSL's
// default). eNotSupported when that context has no PBKDF2.
result_t DerivePbkdf2HmacSha256(OSSL_LIB_CTX* libraryContext, std::uint32_t iterations, ConstByteRange password,
                                ConstByteRange salt, std::span<unsigned char> key);

// Runs `derivation`: Argon2id without secret or associated data, or PBKDF2
// from `libraryContext`.
result_t DerivePasswordKey(const PasswordDerivation& derivation, OSSL_LIB_CTX* libraryContext, ConstByteRange password,
                           ConstByteRange salt, std::span<unsigned char> key);

}  // namespace zel::host
