/*
 * Plans password derivations and runs them. PlanPasswordDerivation turns a mode and an iteration
 * count into a variant of Argon2id or PBKDF2 parameters, and DerivePasswordKey chooses the
 * function by the alternative it finds there. Argon2id runs through libargon2's context interface
 * with an allocator for secret memory, PBKDF2 through a function fetched from the given OpenSSL
 * library context. Library failures come back as result codes.
 */
#include "host/crypto/password_derivation.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "zel_platform/secret_bytes.h"

namespace zel::host {
namespace {

// One deleter serves both OpenSSL types, as the pointer type selects the overload.
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

std::uint32_t Length(ConstByteRange range) { return static_cast<std::uint32_t>(range.Size()); }

// libargon2 takes lengths as 32-bit numbers; a longer range would be cut short by the cast in
// Length.
bool FitsArgon2(ConstByteRange range) { return range.Size() <= UINT32_MAX; }

// libargon2 reads null with length 0 as "none" and takes a pointer with
// length 0 for a mismatch.
std::uint8_t* PointerOf(ConstByteRange range) {
    return range.Empty() ? nullptr : const_cast<std::uint8_t*>(range.begin);
}

// The memory matrix holds what the key is computed from: secret memory, out
// of core dumps and zeroed before it goes back.
int AllocateMatrix(std::uint8_t** memory, std::size_t bytes) {
    *memory = static_cast<std::uint8_t*>(ZelAllocateSecret(bytes));
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void ReleaseMatrix(std::uint8_t* memory, std::size_t bytes) { ZelReleaseSecret(memory, bytes); }

// A thread that cannot be started counts as a lack of resources, like missing memory. The
// remaining codes are reported as refused arguments.
result_t ResultOfArgon2(int code) {
    switch (code) {
        case ARGON2_OK:
            return sOk;
        case ARGON2_MEMORY_ALLOCATION_ERROR:
        case ARGON2_THREAD_FAIL:
            return eOutOfMemory;
        default:
            return eInvalidArgument;
    }
}

}  // namespace

PasswordDerivation PlanPasswordDerivation(std::uint32_t keyDerivationMode, std::uint32_t iterations,
                                          const PasswordCost& cost) {
    // The floor wins over a smaller request: with a minimum of 600000, a count of 1000 gives
    // 600000 iterations, while 700000 stays as it is.
    if (keyDerivationMode == 5) return Pbkdf2Parameters{std::max(iterations, cost.pbkdf2MinimumIterations)};
    // Rounds up by way of the remainder, since adding 149999 before dividing could overflow 32
    // bits. A count of 150000 asks for 1 pass and 150001 for 2; with a minimum of 3 passes, both
    // end up at 3.
    const std::uint32_t passesAsked =
        iterations / iterationsPerArgon2idPass + (iterations % iterationsPerArgon2idPass != 0 ? 1 : 0);
    return Argon2idParameters{std::max(passesAsked, cost.argon2MinimumPasses), cost.argon2MemoryKiB, cost.argon2Lanes};
}

result_t DeriveArgon2id(const Argon2idParameters& parameters, ConstByteRange password, ConstByteRange salt,
                        ConstByteRange secret, ConstByteRange associatedData, std::span<unsigned char> key) {
    // Checked before the context is filled, because the assignments below narrow each length to 32
    // bits.
    if (!FitsArgon2(password) || !FitsArgon2(salt) || !FitsArgon2(secret) || !FitsArgon2(associatedData) ||
        key.size() > UINT32_MAX)
        return eInvalidArgument;
    argon2_context context{};
    context.out = key.data();
    context.outlen = static_cast<std::uint32_t>(key.size());
    context.pwd = PointerOf(password);
    context.pwdlen = Length(password);
    context.salt = PointerOf(salt);
    context.saltlen = Length(salt);
    context.secret = PointerOf(secret);
    context.secretlen = Length(secret);
    context.ad = PointerOf(associatedData);
    context.adlen = Length(associatedData);
    context.t_cost = parameters.passes;
    context.m_cost = parameters.memoryKiB;
    context.lanes = parameters.lanes;
    // The number of lanes changes the derived key, whereas the number of threads only changes how
    // fast it is computed. Changing the lanes therefore makes existing passwords derive different
    // keys.
    context.threads = parameters.lanes;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = AllocateMatrix;
    context.free_cbk = ReleaseMatrix;
    // The default flags do not ask the library to clear the password or secret, so the const_cast
    // in PointerOf does not lead to writes into the caller's bytes.
    context.flags = ARGON2_DEFAULT_FLAGS;
    return ResultOfArgon2(argon2id_ctx(&context));
}

result_t DerivePbkdf2HmacSha256(OSSL_LIB_CTX* libraryContext, std::uint32_t iterations, ConstByteRange password,
                                ConstByteRange salt, std::span<unsigned char> key) {
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(libraryContext, "PBKDF2", nullptr));
    if (!kdf) return eNotSupported;
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) return eOutOfMemory;
    // The parameter array stores pointers rather than copies, and non-const ones. The count and
    // the digest name therefore need local variables that live until EVP_KDF_derive returns.
    unsigned int iterationCount = iterations;
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<unsigned char*>(password.begin),
                                          password.Size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.begin), salt.Size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterationCount),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(context.get(), key.data(), key.size(), parameters) != 1) return eUnspecified;
    return sOk;
}

result_t DerivePasswordKey(const PasswordDerivation& derivation, OSSL_LIB_CTX* libraryContext, ConstByteRange password,
                           ConstByteRange salt, std::span<unsigned char> key) {
    // The library context matters only to PBKDF2; libargon2 works without OpenSSL's providers.
    if (const auto* argon2id = std::get_if<Argon2idParameters>(&derivation))
        return DeriveArgon2id(*argon2id, password, salt, {}, {}, key);
    return DerivePbkdf2HmacSha256(libraryContext, std::get<Pbkdf2Parameters>(derivation).iterations, password, salt,
                                  key);
}

}  // namespace zel::host
