/*
 * Answers requests for contexts, algorithms and random bytes on top of one CryptoModes. Algorithm
 * types are tested through CryptoModes::Cipher before an object is made for them, which lets
 * contexts and algorithms rely on a known, usable type. These objects share ownership of modes_,
 * so its ciphers outlive the service if they do. Inside the methods, allocating work runs in
 * GuardedCall, and results reach the caller only on success.
 */
#include "host/crypto/crypto_service.h"

#include <new>

#include "host/crypto/crypto_algorithm.h"
#include "host/crypto/crypto_context.h"
#include "host/crypto/guarded_call.h"
#include "host/crypto/key_blob.h"
#include "host/crypto/system_random.h"
#include "host/host_object.h"

namespace zel::host {
namespace {

class CryptoService final : public HostObject<ICryptoProvider> {
public:
    explicit CryptoService(const PasswordCost& passwordCost)
        : modes_(std::make_shared<CryptoModes>()), passwordCost_(passwordCost) {}

    result_t CheckMode(const std::uint32_t& cryptoMode) override {
        return modes_->IsUsable(cryptoMode) ? sOk : eNotSupported;
    }

    result_t CreateContextFromKey(ConstByteRange key, ICryptoContext** context) override {
        if (!context || (!key.begin && !key.Empty())) return eInvalidArgument;
        return GuardedCall([&] {
            auto material = std::make_unique<SecureBytes>();
            std::uint32_t algorithmType = 0;
            const result_t result = DecodeKeyBlob(key, cryptoKeySize, &algorithmType, material.get());
            if (Failed(result)) return result;
            // The blob is decoded first, so a damaged one gives a decoding error, while an intact
            // one of type 5 gives eNotSupported where the FIPS mode is unusable.
            if (!modes_->Cipher(algorithmType)) return eNotSupported;
            *context = MakeCryptoContext(modes_, algorithmType, std::move(material)).Detach();
            return sOk;
        });
    }

    result_t CheckAlgorithm(const std::uint32_t& algorithmType) override {
        return modes_->Cipher(algorithmType) ? sOk : eNotSupported;
    }

    result_t GetAlgorithm(const std::uint32_t& algorithmType, ICryptoAlgorithm** algorithm) override {
        if (!algorithm) return eInvalidArgument;
        if (!modes_->Cipher(algorithmType)) return eNotSupported;
        return GuardedCall([&] {
            *algorithm = MakeCryptoAlgorithm(modes_, algorithmType, passwordCost_).Detach();
            return sOk;
        });
    }

    result_t GenerateRandom(ConstByteRange reserved, std::size_t count, ByteVector* bytes) override {
        if (!bytes || !reserved.Empty()) return eInvalidArgument;
        return GuardedCall([&] {
            // Filling a separate vector leaves the caller's bytes unchanged if the generator
            // fails. A count too large for a vector throws, which GuardedCall turns into
            // eOutOfMemory.
            ByteVector random(count);
            const result_t result = FillWithSystemRandom(random.data(), random.size());
            if (Failed(result)) return result;
            // The old bytes are wiped before the swap, because random then owns their storage and
            // frees it as it is.
            ReplaceWithZeros(*bytes, 0);
            bytes->swap(random);
            return sOk;
        });
    }

private:
    std::shared_ptr<const CryptoModes> modes_;
    PasswordCost passwordCost_;
};

}  // namespace

Ref<ICryptoProvider> MakeCryptoService(const HostOptions& options) {
    return MakeHostObject<CryptoService>(options.PasswordDerivationCost());
}

}  // namespace zel::host
