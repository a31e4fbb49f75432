/*
 * Derives the two values of a container by running the same HKDF twice over one input key and
 * salt, with a different info string each time. Derive works on a local object and moves it to the
 * caller only when both runs succeed, so a failure leaves the caller's keys untouched. Matches
 * then compares a stored check value with the derived one.
 */
#include "warden/crypto/container_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string_view>

namespace encryption::warden {

namespace {

// These strings are inputs to the derivation. Changing either changes its output, and existing
// containers would no longer match their key.
constexpr std::string_view xtsKeyInfo = "zel warden container xts key v1";
constexpr std::string_view keyCheckInfo = "zel warden container key check v1";

struct KdfContextDeleter {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

bool Hkdf(std::span<const unsigned char> inputKey, const ContainerSalt& salt, std::string_view info,
          std::span<unsigned char> out) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter> context(EVP_KDF_CTX_new(kdf));
    // The context keeps its own reference to the algorithm, so this one can go before the null
    // test and no return path leaks it.
    EVP_KDF_free(kdf);
    if (!context) return false;
    char digest[] = "SHA256";
    // The entries point into the caller's buffers and the local digest name, which must all live
    // until the derive call returns. A length of 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(inputKey.data()),
                                          inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(context.get(), out.data(), out.size(), parameters) == 1;
}

}  // namespace

zel::result_t ContainerKeys::Derive(std::span<const unsigned char> inputKey, const ContainerSalt& salt,
                                    ContainerKeys* keys) {
    if (inputKey.size() < minimumInputKeySize) return zel::eInvalidArgument;
    ContainerKeys derived;
    // Sized first because Hkdf produces as many bytes as the span it is given holds.
    derived.xtsKey_.resize(xtsKeySize);
    if (!Hkdf(inputKey, salt, xtsKeyInfo, derived.xtsKey_) ||
        !Hkdf(inputKey, salt, keyCheckInfo, derived.checkValue_))
        return zel::eUnexpected;
    *keys = std::move(derived);
    return zel::sOk;
}

bool ContainerKeys::Matches(const KeyCheckValue& stored) const {
    return CRYPTO_memcmp(stored.data(), checkValue_.data(), keyCheckSize) == 0;
}

}  // namespace encryption::warden
