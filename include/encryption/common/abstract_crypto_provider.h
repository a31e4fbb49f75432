// IAbstractCryptoProvider (interface id 0x3D9C94A0): the crypto disk code's
// single source of crypto contexts and random bytes. Every operation returns
// a result code; out references are owned by the caller and are left
// untouched on failure. Safe for concurrent use.
#pragma once

#include <cstddef>

#include "zel/crypto_provider.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::common {

struct IAbstractCryptoProvider : zel::IObject {
    static constexpr zel::iid_t iid = 0x3D9C94A0;

    // A block context with a freshly generated key.
    virtual zel::result_t CreateNewContext(zel::ICryptoContext** context) = 0;
    // A block context from a key that ExportKey produced and, when
    // `streamingContext` is not null, a streaming context keyed by the first
    // 32 bytes of its key material.
    virtual zel::result_t CreateContextFromKey(zel::ConstByteRange key, zel::ICryptoContext** blockContext,
                                               zel::ICryptoContext** streamingContext) = 0;
    // `count` random bytes into *bytes; `reserved` is passed on (callers pass
    // an empty range).
    virtual zel::result_t GenerateRandom(zel::ConstByteRange reserved, std::size_t count, zel::ByteVector* bytes) = 0;
    // A block context whose key is derived from the zero-terminated password
    // (null counts as empty) and the salt.
    virtual zel::result_t CreateContextFromPassword(const char16_t* password, zel::ConstByteRange salt,
                                                    zel::ICryptoContext** context) = 0;
    // A block context keyed by the raw material.
    virtual zel::result_t CreateContextFromMaterial(zel::ConstByteRange material, zel::ICryptoContext** context) = 0;

protected:
    ~IAbstractCryptoProvider() = default;
};

}  // namespace encryption::file_encryption::common
