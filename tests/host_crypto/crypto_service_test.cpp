#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/crypto/crypto_service.h"

namespace {

using zel::ByteVector;
using zel::Ref;

zel::ConstByteRange RangeOf(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return {begin, begin + text.size()};
}

ByteVector FromHex(std::string_view hex) {
    ByteVector bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

const zel::Variant noParameter{zel::Variant::typeResult};

class CryptoServiceTest : public ::testing::Test {
protected:
    Ref<zel::ICryptoAlgorithm> Algorithm(std::uint32_t type) {
        Ref<zel::ICryptoAlgorithm> algorithm;
        EXPECT_EQ(service->GetAlgorithm(type, algorithm.Receive()), zel::sOk);
        return algorithm;
    }

    Ref<zel::ICryptoContext> FromPassword(std::string_view password, std::string_view salt,
                                          std::uint32_t iterations = 10000) {
        Ref<zel::ICryptoContext> context;
        EXPECT_EQ(block->CreateContextFromPassword(zel::host::keyDerivationPbkdf2Default, iterations, RangeOf(salt),
                                                   RangeOf(password), context.Receive()),
                  zel::sOk);
        return context;
    }

    static ByteVector Material(zel::ICryptoContext* context) {
        ByteVector material;
        EXPECT_EQ(context->GetCryptoMaterial(0, &material), zel::sOk);
        return material;
    }

    static ByteVector Apply(zel::ICryptoContext* context, bool encrypt, const ByteVector& input,
                            zel::result_t expected = zel::sOk) {
        ByteVector output{1, 2, 3};
        const zel::result_t result = encrypt ? context->Encrypt(noParameter, input, &output)
                                             : context->Decrypt(noParameter, input, &output);
        EXPECT_EQ(result, expected);
        return output;
    }

    Ref<zel::ICryptoProvider> service = zel::host::MakeCryptoService();
    Ref<zel::ICryptoAlgorithm> block = Algorithm(zel::host::algorithmBlockDefault);
};

TEST_F(CryptoServiceTest, PasswordDerivationMatchesPublishedVectors) {
    struct Case {
        std::string_view password, salt;
        std::uint32_t iterations;
        std::string_view firstBlockHex;  // the 32-byte key is the first output block
    };
    const Case cases[] = {
        {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        {"Password", "NaCl", 80000, "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Material(FromPassword(c.password, c.salt, c.iterations).Get()), FromHex(c.firstBlockHex))
            << c.password;
    }
}

TEST_F(CryptoServiceTest, DerivationIsStableAndDependsOnPasswordSaltAndMode) {
    const ByteVector key = Material(FromPassword("secret", "salt-1").Get());
    EXPECT_EQ(Material(FromPassword("secret", "salt-1").Get()), key);
    EXPECT_NE(Material(FromPassword("secret", "salt-2").Get()), key);
    EXPECT_NE(Material(FromPassword("secreT", "salt-1").Get()), key);
    EXPECT_EQ(Material(FromPassword("", "").Get()).size(), zel::host::cryptoKeySize);

    Ref<zel::ICryptoContext> context;
    EXPECT_EQ(block->CreateContextFromPassword(zel::host::keyDerivationPbkdf2Fips, 10000, RangeOf("s"),
                                               RangeOf("p"), context.Receive()),
              zel::eNotSupported);
    EXPECT_EQ(block->CreateContextFromPassword(zel::host::keyDerivationPbkdf2Default, 0, RangeOf("s"),
                                               RangeOf("p"), context.Receive()),
              zel::eInvalidArgument);
    EXPECT_FALSE(context);
}

TEST_F(CryptoServiceTest, ExportedKeyComesBackAsTheSameKey) {
    Ref<zel::ICryptoContext> original;
    ASSERT_EQ(block->CreateNewContext({}, original.Receive()), zel::sOk);
    ByteVector exported;
    ASSERT_EQ(original->ExportKey(&exported), zel::sOk);
    Ref<zel::ICryptoContext> imported;
    ASSERT_EQ(service->CreateContextFromKey(exported, imported.Receive()), zel::sOk);
    EXPECT_EQ(Material(imported.Get()), Material(original.Get()));

    const ByteVector plain(100, 0x42);
    const ByteVector cipher = Apply(original.Get(), true, plain);
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(Apply(imported.Get(), false, cipher), plain);
}

TEST_F(CryptoServiceTest, KeyUnwrappedWithWrongPasswordIsRefused) {
    Ref<zel::ICryptoContext> content;
    ASSERT_EQ(block->CreateNewContext({}, content.Receive()), zel::sOk);
    ByteVector exported;
    ASSERT_EQ(content->ExportKey(&exported), zel::sOk);
    const ByteVector wrapped = Apply(FromPassword("right", "salt").Get(), true, exported);

    const ByteVector unwrapped = Apply(FromPassword("wrong", "salt").Get(), false, wrapped);
    EXPECT_EQ(unwrapped.size(), exported.size());
    Ref<zel::ICryptoContext> refused;
    EXPECT_TRUE(zel::Failed(service->CreateContextFromKey(unwrapped, refused.Receive())));
    EXPECT_FALSE(refused);

    EXPECT_EQ(Apply(FromPassword("right", "salt").Get(), false, wrapped), exported);
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, exported.size() / 2, exported.size() - 1}) {
        ByteVector damaged = exported;
        damaged[at] ^= 0x10;
        EXPECT_TRUE(zel::Failed(service->CreateContextFromKey(damaged, refused.Receive()))) << at;
    }
    ByteVector shortened(exported.begin(), exported.end() - 1);
    EXPECT_EQ(service->CreateContextFromKey(shortened, refused.Receive()), zel::eInvalidSize);
}

TEST_F(CryptoServiceTest, BlockAndStreamingContextsKeepLengths) {
    const ByteVector key(zel::host::cryptoKeySize, 0x11);
    Ref<zel::ICryptoContext> blockContext, streamingContext;
    ASSERT_EQ(block->CreateContextFromMaterial(key, nullptr, blockContext.Receive()), zel::sOk);
    ASSERT_EQ(Algorithm(zel::host::algorithmStreamingDefault)
                  ->CreateContextFromMaterial(key, nullptr, streamingContext.Receive()),
              zel::sOk);
    for (std::size_t size : {16, 17, 31, 32, 33, 76, 1000}) {
        const ByteVector plain(size, 0x7E);
        for (auto* context : {blockContext.Get(), streamingContext.Get()}) {
            const ByteVector cipher = Apply(context, true, plain);
            EXPECT_EQ(cipher.size(), size);
            EXPECT_EQ(Apply(context, false, cipher), plain);
        }
    }
    Apply(blockContext.Get(), true, ByteVector(15), zel::eInvalidSize);
    EXPECT_EQ(Apply(streamingContext.Get(), false, Apply(streamingContext.Get(), true, {1, 2, 3})),
              (ByteVector{1, 2, 3}));

    ByteVector out;
    EXPECT_EQ(blockContext->Encrypt(zel::Variant{}, ByteVector(16), &out), zel::eInvalidArgument);
    EXPECT_EQ(block->CreateContextFromMaterial(ByteVector(16), nullptr, blockContext.Receive()), zel::eInvalidSize);
}

TEST_F(CryptoServiceTest, ModesAlgorithmsAndRandomBytes) {
    EXPECT_EQ(service->CheckMode(zel::host::cryptoModeDefault), zel::sOk);
    const bool fipsUsable = service->CheckMode(zel::host::cryptoModeFips) == zel::sOk;
    Ref<zel::ICryptoAlgorithm> algorithm;
    EXPECT_EQ(service->GetAlgorithm(zel::host::algorithmBlockFips, algorithm.Receive()) == zel::sOk, fipsUsable);
    EXPECT_EQ(service->CheckMode(2), zel::eNotSupported);
    EXPECT_EQ(service->GetAlgorithm(2, algorithm.Receive()), zel::eNotSupported);

    ByteVector first, second;
    ASSERT_EQ(service->GenerateRandom({}, 64, &first), zel::sOk);
    ASSERT_EQ(service->GenerateRandom({}, 64, &second), zel::sOk);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
    ASSERT_EQ(service->GenerateRandom({}, 0, &first), zel::sOk);
    EXPECT_TRUE(first.empty());
}

}  // namespace
