// The host's crypto service (interface id 0x2D1E9FD4) with its algorithm and
// context objects.
//
// Crypto modes are sets of algorithms that the service may offer; an
// algorithm type names one algorithm of one mode, a key-derivation mode one
// way of deriving a key from a password. All objects are safe for concurrent
// use. Out byte vectors are replaced as a whole; the caller wipes those that
// hold key material.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/object.h"
#include "zel/string.h"
#include "zel/variant.h"

namespace zel {

// A key and what it does.
struct ICryptoContext : IObject {
    // Not named by the framework's callers; chosen by this host.
    static constexpr iid_t iid = 0x61A8E2D4;

    // The key in the form ICryptoProvider::CreateContextFromKey accepts back
    // (versioned, with an integrity check).
    virtual result_t ExportKey(ByteVector* key) = 0;
    virtual result_t GetAlgorithmType(std::uint32_t* algorithmType) = 0;
    // The raw key bytes. `reserved` must be 0.
    virtual result_t GetCryptoMaterial(std::uint32_t reserved, ByteVector* material) = 0;
    // Unauthenticated and length-preserving. `parameter` is
    // {Variant::typeResult, payload 0}; any other gives eInvalidArgument.
    virtual result_t Encrypt(const Variant& parameter, ConstByteRange input, ByteVector* output) = 0;
    virtual result_t Decrypt(const Variant& parameter, ConstByteRange input, ByteVector* output) = 0;

protected:
    ~ICryptoContext() = default;
};

// One algorithm; every context it makes belongs to it. Out contexts are owned
// by the caller.
struct ICryptoAlgorithm : IObject {
    static constexpr iid_t iid = 0x61A8E2D3;

    // A context with a fresh random key; `reserved` must be empty.
    virtual result_t CreateNewContext(ConstByteRange reserved, ICryptoContext** context) = 0;
    // A context keyed by `material` (exactly the algorithm's key size, else
    // eInvalidSize). `reserved` must be null.
    virtual result_t CreateContextFromMaterial(ConstByteRange material, const void* reserved,
                                               ICryptoContext** context) = 0;
    // A context whose key is derived from `password` and `salt`; the same
    // arguments always give the same key. eNotSupported for a mode that does
    // not belong to the algorithm's crypto mode, eInvalidArgument for 0
    // iterations.
    virtual result_t CreateContextFromPassword(const std::uint32_t& keyDerivationMode, std::uint32_t iterations,
                                               ConstByteRange salt, ConstByteRange password,
                                               ICryptoContext** context) = 0;

protected:
    ~ICryptoAlgorithm() = default;
};

struct ICryptoProvider : IObject {
    static constexpr iid_t iid = 0x2D1E9FD4;

    // sOk when the crypto mode can be used, eNotSupported otherwise.
    virtual result_t CheckMode(const std::uint32_t& cryptoMode) = 0;
    // A context from a key exported by ICryptoContext::ExportKey; a key whose
    // version, size or integrity check is wrong gives eInvalidSignature,
    // eInvalidVersion or eInvalidSize.
    virtual result_t CreateContextFromKey(ConstByteRange key, ICryptoContext** context) = 0;
    // sOk when GetAlgorithm would give the algorithm type, eNotSupported otherwise.
    virtual result_t CheckAlgorithm(const std::uint32_t& algorithmType) = 0;
    virtual result_t GetAlgorithm(const std::uint32_t& algorithmType, ICryptoAlgorithm** algorithm) = 0;
    // `count` bytes from the system's random generator. `reserved` must be empty.
    virtual result_t GenerateRandom(ConstByteRange reserved, std::size_t count, ByteVector* bytes) = 0;

protected:
    ~ICryptoProvider() = default;
};

}  // namespace zel
