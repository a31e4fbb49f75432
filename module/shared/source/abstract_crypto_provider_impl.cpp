/*
 * Creates block and streaming crypto contexts, new or from a key, a password or raw material, by
 * calling the host's crypto provider. FinalConstruct has to succeed first, because the other
 * methods use the provider it stores. Whenever an algorithm number is needed, ChooseCryptoMode
 * asks the provider afresh which mode it accepts, and that mode selects one row of
 * identifiersByMode. Methods that return a plain value throw on failure, while those returning
 * zel::result_t do their work inside MethodFrame, which supplies the code to return.
 */
#include "encryption/common/abstract_crypto_provider_impl.h"

#include <algorithm>

#include "encryption/common/secure_buffer.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"

namespace encryption::file_encryption::common {
namespace {

// One row of the table below. The three numbers belong together, so they must come from the same
// mode.
struct Identifiers {
    std::uint32_t keyDerivationMode;
    std::uint32_t blockAlgorithmType;
    std::uint32_t streamingAlgorithmType;
};

// Per usable crypto mode (0, then 1).
constexpr Identifiers identifiersByMode[] = {{4, 1, 3}, {5, 5, 7}};

// Counts UTF-16 code units without the terminator, not bytes; a caller that needs bytes has to
// double the result.
std::size_t PasswordLength(const char16_t* password) {
    if (!password) return 0;
    return std::char_traits<char16_t>::length(password);
}

}  // namespace

AbstractCryptoProviderImpl::AbstractCryptoProviderImpl(zel::IServiceLocator* locator)
    : zel::HostServiceProviders(locator) {}

zel::result_t AbstractCryptoProviderImpl::FinalConstruct() {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        zel::Ref<zel::ICryptoProvider> provider;
        ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), provider));
        // Stored only after the query has succeeded, so a failed call leaves the member as it was.
        cryptoProvider_ = provider;
    });
}

// Tries mode 0 before mode 1 and returns the first accepted one, which is also the index into
// identifiersByMode. A further mode in this list needs a further row there.
int AbstractCryptoProviderImpl::ChooseCryptoMode() {
    for (std::uint32_t mode : {0u, 1u}) {
        // Compared with sOk itself, so any other success code counts as a refusal too.
        if (cryptoProvider_->CheckMode(mode) == zel::sOk) return static_cast<int>(mode);
    }
    ZEL_THROW_RESULT(zel::eNotSupported);
}

std::uint32_t AbstractCryptoProviderImpl::GetKeyDerivationMode() {
    return identifiersByMode[ChooseCryptoMode()].keyDerivationMode;
}

std::uint32_t AbstractCryptoProviderImpl::GetBlockAlgorithmType() {
    return identifiersByMode[ChooseCryptoMode()].blockAlgorithmType;
}

// `keySize` is written only after a mode has been found, and it is the same for both modes.
std::uint32_t AbstractCryptoProviderImpl::GetStreamingAlgorithmType(std::size_t* keySize) {
    const std::uint32_t type = identifiersByMode[ChooseCryptoMode()].streamingAlgorithmType;
    *keySize = streamingKeySize;
    return type;
}

zel::Ref<zel::ICryptoAlgorithm> AbstractCryptoProviderImpl::CreateBlockCryptoAlgorithm() {
    const std::uint32_t type = GetBlockAlgorithmType();
    zel::Ref<zel::ICryptoAlgorithm> algorithm;
    ZEL_CHECK_RESULT(cryptoProvider_->GetAlgorithm(type, algorithm.Receive()), "Unable to get ICryptoAlgorithm");
    return algorithm;
}

zel::result_t AbstractCryptoProviderImpl::CreateNewContext(zel::ICryptoContext** context) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        const auto algorithm = CreateBlockCryptoAlgorithm();
        ZEL_CHECK_RESULT(algorithm->CreateNewContext({}, context), "Unable to create context.");
    });
}

// Builds the block context from the key and, if the caller passes `streamingContext`, a second
// context from the first one's material. Both outputs are set at the very end, so a failure on the
// way leaves them untouched and the local references release what was already created.
zel::result_t AbstractCryptoProviderImpl::CreateContextFromKey(zel::ConstByteRange key,
                                                               zel::ICryptoContext** blockContext,
                                                               zel::ICryptoContext** streamingContext) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        zel::Ref<zel::ICryptoContext> block;
        ZEL_CHECK_RESULT(cryptoProvider_->CreateContextFromKey(key, block.Receive()), "Unable to create block context.");
        if (!streamingContext) {
            *blockContext = block.Detach();
            return;
        }
        zel::ByteVector material;
        // Declared after `material`, so it is destroyed first, while the vector still exists, both
        // on normal return and when a check below throws.
        const ScopedWipe wipeMaterial(material);
        ZEL_CHECK_RESULT(block->GetCryptoMaterial(0, &material), "Unable to get crypto material.");
        std::size_t keySize = 0;
        const std::uint32_t type = GetStreamingAlgorithmType(&keySize);
        // Uses at most `keySize` bytes from the front. If `keySize` were 32, 48 bytes of material
        // would be cut to 32, while 16 bytes would be used whole.
        const std::size_t used = std::min(material.size(), keySize);
        zel::Ref<zel::ICryptoAlgorithm> algorithm;
        ZEL_CHECK_RESULT(cryptoProvider_->GetAlgorithm(type, algorithm.Receive()), "Unable to create algorithm.");
        zel::Ref<zel::ICryptoContext> streaming;
        ZEL_CHECK_RESULT(algorithm->CreateContextFromMaterial({material.data(), material.data() + used}, nullptr,
                                                              streaming.Receive()),
                         "Unable to create streaming context.");
        *blockContext = block.Detach();
        *streamingContext = streaming.Detach();
    });
}

zel::result_t AbstractCryptoProviderImpl::GenerateRandom(zel::ConstByteRange reserved, std::size_t count,
                                                         zel::ByteVector* bytes) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_RESULT(cryptoProvider_->GenerateRandom(reserved, count, bytes), "Unable to generate random.");
    });
}

zel::result_t AbstractCryptoProviderImpl::CreateContextFromPassword(const char16_t* password,
                                                                    zel::ConstByteRange salt,
                                                                    zel::ICryptoContext** context) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        // The mode is probed here for the block algorithm and again below for the key derivation.
        // Mode 0 gives block type 1 with derivation mode 4, mode 1 gives 5 with 5.
        const auto algorithm = CreateBlockCryptoAlgorithm();
        const auto* passwordBytes = reinterpret_cast<const unsigned char*>(password);
        // The password goes in as the raw bytes of its UTF-16 units without the terminator, so
        // "ab" makes a range of 4 bytes. A null password becomes a default range, and an empty one
        // a range of size zero at a real address.
        const zel::ConstByteRange passwordRange =
            password ? zel::ConstByteRange{passwordBytes, passwordBytes + 2 * PasswordLength(password)}
                     : zel::ConstByteRange{};
        const std::uint32_t mode = GetKeyDerivationMode();
        ZEL_CHECK_RESULT(algorithm->CreateContextFromPassword(mode, keyDerivationIterations, salt, passwordRange,
                                                              context),
                         "Unable to create context from password.");
    });
}

zel::result_t AbstractCryptoProviderImpl::CreateContextFromMaterial(zel::ConstByteRange material,
                                                                    zel::ICryptoContext** context) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        const auto algorithm = CreateBlockCryptoAlgorithm();
        ZEL_CHECK_RESULT(algorithm->CreateContextFromMaterial(material, nullptr, context),
                         "Unable to create context from material.");
    });
}

}  // namespace encryption::file_encryption::common
