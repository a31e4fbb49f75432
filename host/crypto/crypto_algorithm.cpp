/*
 * Makes key contexts for one algorithm type from fresh random bytes, given material or a password.
 * Each path builds a key of cryptoKeySize bytes and ends in Hand, which passes it to a new context
 * together with the shared CryptoModes. Arguments are checked before GuardedCall, and the out
 * pointer is written only once a context exists, so a failed call leaves it untouched.
 */
#include "host/crypto/crypto_algorithm.h"

#include <new>

#include "host/crypto/crypto_context.h"
#include "host/crypto/crypto_service.h"
#include "host/crypto/guarded_call.h"
#include "host/crypto/password_derivation.h"
#include "host/crypto/system_random.h"
#include "host/host_object.h"

namespace zel::host {
namespace {

class CryptoAlgorithm final : public HostObject<ICryptoAlgorithm> {
public:
    CryptoAlgorithm(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType, PasswordCost passwordCost)
        : modes_(std::move(modes)), algorithmType_(algorithmType), passwordCost_(passwordCost) {}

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
        // A null begin passes only with an empty range, which the size check below then answers
        // with eInvalidSize.
        if (!context || reserved || (!material.begin && !material.Empty())) return eInvalidArgument;
        if (material.Size() != cryptoKeySize) return eInvalidSize;
        return GuardedCall([&] { return Hand(std::make_unique<SecureBytes>(material.begin, material.end), context); });
    }

    result_t CreateContextFromPassword(const std::uint32_t& keyDerivationMode, std::uint32_t iterations,
                                       ConstByteRange salt, ConstByteRange password,
                                       ICryptoContext** context) override {
        if (!context || iterations == 0) return eInvalidArgument;
        const auto mode = CryptoModeOfKeyDerivation(keyDerivationMode);
        // The derivation mode must belong to the crypto mode of this algorithm: type 1 has crypto
        // mode 0, so it takes derivation mode 4 and refuses mode 5. The result of AlgorithmInfoOf
        // is dereferenced unchecked, so the object must be made with a known type.
        if (!mode || *mode != AlgorithmInfoOf(algorithmType_)->cryptoMode) return eNotSupported;
        return GuardedCall([&] {
            auto key = std::make_unique<SecureBytes>(cryptoKeySize);
            // The iteration count is only a request; the plan raises it to the floor in
            // passwordCost_ where needed.
            const result_t result =
                DerivePasswordKey(PlanPasswordDerivation(keyDerivationMode, iterations, passwordCost_),
                                  modes_->LibraryContext(*mode), password, salt, {key->data(), key->size()});
            if (Failed(result)) return result;
            return Hand(std::move(key), context);
        });
    }

private:
    // The key moves into the context, so no second copy of it stays behind here.
    result_t Hand(std::unique_ptr<SecureBytes> key, ICryptoContext** context) {
        *context = MakeCryptoContext(modes_, algorithmType_, std::move(key)).Detach();
        return sOk;
    }

    // Shared with the contexts made here, so the fetched ciphers stay alive while a context
    // outlives this object.
    std::shared_ptr<const CryptoModes> modes_;
    std::uint32_t algorithmType_;
    PasswordCost passwordCost_;
};

}  // namespace

Ref<ICryptoAlgorithm> MakeCryptoAlgorithm(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType,
                                          const PasswordCost& passwordCost) {
    return MakeHostObject<CryptoAlgorithm>(std::move(modes), algorithmType, passwordCost);
}

}  // namespace zel::host
