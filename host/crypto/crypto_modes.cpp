/*
 * Fetches the OpenSSL ciphers of both crypto modes once, at construction, and hands them out by
 * algorithm type. A mode is usable only if its two ciphers, PBKDF2 and SHA-256 were all found.
 * ModeOf turns an unknown or unusable mode into null, and the public lookups rest on it. The
 * members stay unchanged from construction to destruction, and the returned pointers are valid
 * only that long.
 */
#include "host/crypto/crypto_modes.h"

#include <openssl/err.h>
#include <openssl/kdf.h>

namespace zel::host {

std::optional<AlgorithmInfo> AlgorithmInfoOf(std::uint32_t algorithmType) {
    switch (algorithmType) {
        case 1: return AlgorithmInfo{0, false};
        case 3: return AlgorithmInfo{0, true};
        case 5: return AlgorithmInfo{1, false};
        case 7: return AlgorithmInfo{1, true};
        default: return std::nullopt;
    }
}

std::optional<std::uint32_t> CryptoModeOfKeyDerivation(std::uint32_t keyDerivationMode) {
    switch (keyDerivationMode) {
        case 4: return 0;
        case 5: return 1;
        default: return std::nullopt;
    }
}

CryptoModes::CryptoModes() {
    Load(default_, nullptr, "ChaCha20");
    // The FIPS provider gets a library context of its own, so that loading it leaves OpenSSL's
    // default context, and whatever else uses that, unaffected.
    OSSL_LIB_CTX* fipsContext = OSSL_LIB_CTX_new();
    if (!fipsContext) return;
    fips_.libraryContext = fipsContext;
    fips_.provider = OSSL_PROVIDER_load(fipsContext, "fips");
    if (fips_.provider) {
        // ChaCha20 is no FIPS algorithm; the FIPS mode streams with AES-256-CTR.
        Load(fips_, fipsContext, "AES-256-CTR");
    } else {
        // A provider that is not installed is an expected case: usable stays false, and the errors
        // of the attempt are dropped.
        ERR_clear_error();
    }
}

CryptoModes::~CryptoModes() {
    Free(default_);
    Free(fips_);
}

void CryptoModes::Load(Mode& mode, OSSL_LIB_CTX* libraryContext, const char* streamingCipher) {
    mode.blockCipher = EVP_CIPHER_fetch(libraryContext, "AES-256-CBC-CTS", nullptr);
    mode.streamingCipher = EVP_CIPHER_fetch(libraryContext, streamingCipher, nullptr);
    EVP_KDF* kdf = EVP_KDF_fetch(libraryContext, "PBKDF2", nullptr);
    EVP_MD* digest = EVP_MD_fetch(libraryContext, "SHA256", nullptr);
    mode.usable = mode.blockCipher && mode.streamingCipher && kdf && digest;
    // The derivation function and digest were fetched only to see whether they exist; a derivation
    // fetches its own.
    EVP_KDF_free(kdf);
    EVP_MD_free(digest);
    // Failed fetches leave entries in this thread's error queue.
    ERR_clear_error();
}

// Ciphers and provider are released before the library context they came from. The default mode
// has a null context, for which OSSL_LIB_CTX_free does nothing.
void CryptoModes::Free(Mode& mode) {
    EVP_CIPHER_free(mode.blockCipher);
    EVP_CIPHER_free(mode.streamingCipher);
    if (mode.provider) OSSL_PROVIDER_unload(mode.provider);
    OSSL_LIB_CTX_free(mode.libraryContext);
    mode = {};
}

const CryptoModes::Mode* CryptoModes::ModeOf(std::uint32_t cryptoMode) const {
    const Mode* mode = cryptoMode == 0 ? &default_ : cryptoMode == 1 ? &fips_ : nullptr;
    return mode && mode->usable ? mode : nullptr;
}

bool CryptoModes::IsUsable(std::uint32_t cryptoMode) const { return ModeOf(cryptoMode) != nullptr; }

OSSL_LIB_CTX* CryptoModes::LibraryContext(std::uint32_t cryptoMode) const {
    // Null can mean an unusable mode as well as OpenSSL's default context, so callers must
    // establish that the mode is usable beforehand.
    const Mode* mode = ModeOf(cryptoMode);
    return mode ? mode->libraryContext : nullptr;
}

const EVP_CIPHER* CryptoModes::Cipher(std::uint32_t algorithmType) const {
    const auto info = AlgorithmInfoOf(algorithmType);
    const Mode* mode = info ? ModeOf(info->cryptoMode) : nullptr;
    if (!mode) return nullptr;
    return info->streaming ? mode->streamingCipher : mode->blockCipher;
}

}  // namespace zel::host
