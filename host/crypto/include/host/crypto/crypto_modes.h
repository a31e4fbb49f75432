// The OpenSSL library contexts behind the crypto modes and the algorithms
// that belong to each.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "zel/result.h"

namespace zel::host {

struct AlgorithmInfo {
    std::uint32_t cryptoMode = 0;
    bool streaming = false;
};

// The mode and kind of an algorithm type; none for an unknown type.
std::optional<AlgorithmInfo> AlgorithmInfoOf(std::uint32_t algorithmType);
// The crypto mode a key-derivation mode belongs to; none for an unknown one.
std::optional<std::uint32_t> CryptoModeOfKeyDerivation(std::uint32_t keyDerivationMode);

class CryptoModes {
public:
    CryptoModes();
    ~CryptoModes();
    CryptoModes(const CryptoModes&) = delete;
    CryptoModes& operator=(const CryptoModes&) = delete;

    bool IsUsable(std::uint32_t cryptoMode) const;
    // The library context of a usable mode (null is OpenSSL's default one).
    OSSL_LIB_CTX* LibraryContext(std::uint32_t cryptoMode) const;
    // The cipher of a usable algorithm type, or null.
    const EVP_CIPHER* Cipher(std::uint32_t algorithmType) const;

private:
    struct Mode {
        OSSL_LIB_CTX* libraryContext = nullptr;
        OSSL_PROVIDER* provider = nullptr;
        EVP_CIPHER* blockCipher = nullptr;
        EVP_CIPHER* streamingCipher = nullptr;
        bool usable = false;
    };
    static void Load(Mode& mode, OSSL_LIB_CTX* libraryContext, const char* streamingCipher);
    static void Free(Mode& mode);
    const Mode* ModeOf(std::uint32_t cryptoMode) const;

    Mode default_;
    Mode fips_;
};

}  // namespace zel::host
