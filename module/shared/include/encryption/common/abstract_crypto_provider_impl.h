// AbstractCryptoProviderImpl: IAbstractCryptoProvider over the host's crypto
// service. It chooses the algorithm and key-derivation identifiers from the
// crypto modes the service can use, derives password keys with a fixed
// iteration count and keeps no state after FinalConstruct.
#pragma once

#include <cstdint>

#include "encryption/common/abstract_crypto_provider.h"
#include "frame/object.h"
#include "zel/crypto_provider.h"

namespace encryption::file_encryption::common {

class AbstractCryptoProviderImpl : public IAbstractCryptoProvider, public zel::HostServiceProviders {
public:
    using Interfaces = zel::Interfaces<IAbstractCryptoProvider>;

    static constexpr std::uint32_t keyDerivationIterations = 10000;
    static constexpr std::size_t streamingKeySize = 32;

    explicit AbstractCryptoProviderImpl(zel::IServiceLocator* locator);
    zel::result_t FinalConstruct();

    zel::result_t CreateNewContext(zel::ICryptoContext** context) override;
    zel::result_t CreateContextFromKey(zel::ConstByteRange key, zel::ICryptoContext** blockContext,
                                       zel::ICryptoContext** streamingContext) override;
    zel::result_t GenerateRandom(zel::ConstByteRange reserved, std::size_t count, zel::ByteVector* bytes) override;
    zel::result_t CreateContextFromPassword(const char16_t* password, zel::ConstByteRange salt,
                                            zel::ICryptoContext** context) override;
    zel::result_t CreateContextFromMaterial(zel::ConstByteRange material, zel::ICryptoContext** context) override;

protected:
    ~AbstractCryptoProviderImpl() = default;

private:
    // Identifiers of the first usable crypto mode (0, then 1); each raises
    // 0x80000042 when neither is usable.
    std::uint32_t GetKeyDerivationMode();
    std::uint32_t GetBlockAlgorithmType();
    std::uint32_t GetStreamingAlgorithmType(std::size_t* keySize);
    // The column of the identifier table for the usable mode: 0 or 1.
    int ChooseCryptoMode();
    zel::Ref<zel::ICryptoAlgorithm> CreateBlockCryptoAlgorithm();

    zel::Ref<zel::ICryptoProvider> cryptoProvider_;
};

}  // namespace encryption::file_encryption::common
