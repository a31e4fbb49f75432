#include "host/crypto/crypto_algorithm.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <new>

#include "host/crypto/crypto_context.h"
#include "host/crypto/crypto_service.h"
#include "host/crypto/system_random.h"
#include "host/crypto/guarded_call.h"
#include "host/host_object.h"

namespace zel::host {
namespace {

struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

result_t DerivePbkdf2Sha256(OSSL_LIB_CTX* libraryContext, std::uint32_t iterations, ConstByteRange salt,
                            ConstByteRange password, SecureBytes& key) {
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(libraryContext, "PBKDF2", nullptr));
    if (!kdf) return eNotSupported;
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) return eOutOfMemory;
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

class CryptoAlgorithm final : public HostObject<ICryptoAlgorithm> {
public:
    CryptoAlgorithm(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType)
        : modes_(std::move(modes)), algorithmType_(algorithmType) {}

    result_t CreateNewContext(ConstByteRange reserved, ICryptoContext** context) override {
        if (!context || !reserved.Empty()) return eInvalidArgument;
        return GuardedCall([&] {
            auto key = std::make_unique<SecureBytes>(cryptoKeySize);
            const result_t result = FillWithSystemRandom(key->data(), key->size());
            if (Failed(result)) return result;
            return Hand(std::move(key), context);
        });
    }

    result_t CreateContextFromMaterial(ConstByteRange material, const void* reserved,
                                       ICryptoContext** context) override {
        if (!context || reserved || (!material.begin && !material.Empty())) return eInvalidArgument;
        if (material.Size() != cryptoKeySize) return eInvalidSize;
        return GuardedCall([&] { return Hand(std::make_unique<SecureBytes>(material.begin, material.end), context); });
    }

    result_t CreateContextFromPassword(const std::uint32_t& keyDerivationMode, std::uint32_t iterations,
                                       ConstByteRange salt, ConstByteRange password,
                                       ICryptoContext** context) override {
        if (!context || iterations == 0) return eInvalidArgument;
        const auto mode = CryptoModeOfKeyDerivation(keyDerivationMode);
        if (!mode || *mode != AlgorithmInfoOf(algorithmType_)->cryptoMode) return eNotSupported;
        return GuardedCall([&] {
            auto key = std::make_unique<SecureBytes>(cryptoKeySize);
            const result_t result =
                DerivePbkdf2Sha256(modes_->LibraryContext(*mode), iterations, salt, password, *key);
            if (Failed(result)) return result;
            return Hand(std::move(key), context);
        });
    }

private:
    result_t Hand(std::unique_ptr<SecureBytes> key, ICryptoContext** context) {
        *context = MakeCryptoContext(modes_, algorithmType_, std::move(key)).Detach();
        return sOk;
    }

    std::shared_ptr<const CryptoModes> modes_;
    std::uint32_t algorithmType_;
};

}  // namespace

Ref<ICryptoAlgorithm> MakeCryptoAlgorithm(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType) {
    return MakeHostObject<CryptoAlgorithm>(std::move(modes), algorithmType);
}

}  // namespace zel::host
