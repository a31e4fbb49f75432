/*
 * Checks password derivation and the crypto service built on it. Derived keys are compared with
 * published vectors and with direct calls to the Argon2 and OpenSSL libraries, so the expected
 * values don't come from the code under test. The service tests follow one path: the provider
 * gives an algorithm, the algorithm gives a context, and the context encrypts, decrypts or hands
 * out its key. The fixture lowers the derivation cost to keep this quick, while the tests of the
 * cost itself use the full one.
 */
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/crypto/crypto_service.h"
#include "host/crypto/password_derivation.h"
#include "host/host.h"
#include "host/testing/test_password_cost.h"
#include "zel_platform/secret_bytes.h"

namespace {

using zel::ByteVector;
using zel::Ref;

// Points into the text without copying it, so the text has to outlive the range.
zel::ConstByteRange RangeOf(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return {begin, begin + text.size()};
}

// Takes two digits per byte: "0d64" gives 0x0D and 0x64. A digit left over at the end is ignored.
ByteVector FromHex(std::string_view hex) {
    ByteVector bytes;
    // Written as i + 1 < size because size() - 1 would wrap round for an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Stands for "no parameter" in Encrypt and Decrypt. A default-constructed Variant won't do:
// BlockAndStreamingContextsKeepLengths expects it to be refused.
const zel::Variant noParameter{zel::Variant::typeResult};

// GoogleTest makes a new fixture for each test, so no context or algorithm is carried from one
// test to the next.
class CryptoServiceTest : public ::testing::Test {
protected:
    // Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failure
    // the caller gets an empty reference.
    Ref<zel::ICryptoAlgorithm> Algorithm(std::uint32_t type) {
        Ref<zel::ICryptoAlgorithm> algorithm;
        EXPECT_EQ(service->GetAlgorithm(type, algorithm.Receive()), zel::sOk);
        return algorithm;
    }

    Ref<zel::ICryptoContext> FromPassword(std::string_view password, std::string_view salt) {
        Ref<zel::ICryptoContext> context;
        // The salt goes before the password here, the reverse of this helper's own parameters.
        EXPECT_EQ(block->CreateContextFromPassword(zel::host::keyDerivationArgon2id, 10000, RangeOf(salt),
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
        // Filled beforehand so that a context which appends to the output, rather than replacing
        // it, fails the comparisons.
        ByteVector output{1, 2, 3};
        const zel::result_t result =
            encrypt ? context->Encrypt(noParameter, input, &output) : context->Decrypt(noParameter, input, &output);
        EXPECT_EQ(result, expected);
        return output;
    }

    // Most cases derive many keys: at the test cost.
    Ref<zel::ICryptoProvider> service = zel::host::MakeCryptoService(zel::host::testing::WithTestPasswordCost({}));
    // Has to stay declared after service, since members are initialised in order and Algorithm
    // already uses it.
    Ref<zel::ICryptoAlgorithm> block = Algorithm(zel::host::algorithmBlockDefault);
};

TEST(PasswordDerivationTest, LibraryCallsMatchPublishedVectors) {
    // RFC 9106, section 5.3: Argon2id with a secret and associated data.
    const ByteVector password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associatedData(12, 0x04);
    ByteVector tag(32);
    // The braces give 3 passes, 32 KiB of memory and 4 lanes; the length of the tag buffer sets
    // the output length.
    ASSERT_EQ(zel::host::DeriveArgon2id({3, 32, 4}, password, salt, secret, associatedData, tag), zel::sOk);
    EXPECT_EQ(tag, FromHex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));

    // RFC 7914, section 11: PBKDF2-HMAC-SHA-256; the 32-byte key is the
    // first output block.
    struct Case {
        std::string_view password, salt;
        std::uint32_t iterations;
        std::string_view firstBlockHex;
    };
    const Case cases[] = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
    };
    for (const Case& c : cases) {
        ByteVector key(32);
        ASSERT_EQ(zel::host::DerivePbkdf2HmacSha256(nullptr, c.iterations, RangeOf(c.password), RangeOf(c.salt), key),
                  zel::sOk);
        EXPECT_EQ(key, FromHex(c.firstBlockHex)) << c.password;
    }
}

TEST(PasswordDerivationTest, CallerCountRaisesTheWorkButNeverLowersIt) {
    using zel::host::Argon2idParameters;
    using zel::host::Pbkdf2Parameters;
    // A default-constructed cost is the full cost.
    const zel::host::PasswordCost full;
    struct Case {
        std::uint32_t mode, iterations;
        zel::host::PasswordDerivation expected;
    };
    // For mode 4 the passes grow as 4 * iterations / 600000, rounded up and never under 4, while
    // memory and lanes stay. 600001 gives just over 4 and so 5; 900000 gives 6; UINT32_MAX gives
    // about 28633.1 and so 28634, with a product that no longer fits in 32 bits. Mode 5 takes the
    // larger of the caller's count and 600000.
    const Case cases[] = {
        {4, 1, Argon2idParameters{4, 65536, 4}},
        {4, 10000, Argon2idParameters{4, 65536, 4}},
        {4, 600000, Argon2idParameters{4, 65536, 4}},
        {4, 600001, Argon2idParameters{5, 65536, 4}},
        {4, 900000, Argon2idParameters{6, 65536, 4}},
        {4, UINT32_MAX, Argon2idParameters{28634, 65536, 4}},
        {5, 1, Pbkdf2Parameters{600000}},
        {5, 10000, Pbkdf2Parameters{600000}},
        {5, 600001, Pbkdf2Parameters{600001}},
        {5, UINT32_MAX, Pbkdf2Parameters{UINT32_MAX}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zel::host::PlanPasswordDerivation(c.mode, c.iterations, full), c.expected)
            << "mode " << c.mode << ", " << c.iterations << " iterations";
    }
    // With the lowered cost the same 10000 iterations come to one pass over 64 KiB in one lane.
    EXPECT_EQ(zel::host::PlanPasswordDerivation(4, 10000, zel::host::testing::testPasswordCost),
              zel::host::PasswordDerivation(Argon2idParameters{1, 64, 1}));
}

// A host made as the programs make theirs derives at the full cost: its key is
// the one the library gives for the full parameters, which any lower work
// would not give.
TEST(PasswordDerivationTest, HostsDeriveAtTheFullCostUnlessATestLowersIt) {
    const ByteVector salt(64, 0x5A);
    const std::string_view password = "correct horse";
    // Calls the Argon2 library directly, past the host's planning of the cost, so a wrong plan
    // can't change both sides of the comparison.
    const auto libraryKey = [&](std::uint32_t passes, std::uint32_t memoryKiB, std::uint32_t lanes) {
        ByteVector key(zel::host::cryptoKeySize);
        EXPECT_EQ(argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(),
                                    salt.size(), key.data(), key.size()),
                  ARGON2_OK);
        return key;
    };
    // Makes a whole host for each key and copies the key out before the host is destroyed. If no
    // context came back, the key stays empty and the caller's comparison fails instead of a null
    // pointer being used.
    const auto hostKey = [&](const zel::host::HostOptions& options, std::uint32_t iterations) {
        zel::host::Host host(options);
        Ref<zel::ICryptoAlgorithm> algorithm;
        EXPECT_EQ(
            host.Service<zel::ICryptoProvider>()->GetAlgorithm(zel::host::algorithmBlockDefault, algorithm.Receive()),
            zel::sOk);
        Ref<zel::ICryptoContext> context;
        EXPECT_EQ(algorithm->CreateContextFromPassword(zel::host::keyDerivationArgon2id, iterations, salt,
                                                       RangeOf(password), context.Receive()),
                  zel::sOk);
        ByteVector key;
        if (context) context->GetCryptoMaterial(0, &key);
        return key;
    };
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto state = std::filesystem::path(::testing::TempDir()) / ("crypto-cost-" + std::to_string(getpid()));
    zel::host::HostOptions options;
    options.loadModule = false;
    options.stateDirectory = state;

    // 10000 lies below the floor and gets the full 4 passes; 900000 raises them to 6. The last
    // case shows that the lowered cost does reach the derivation through the host options.
    EXPECT_EQ(hostKey(options, 10000), libraryKey(4, 65536, 4));
    EXPECT_EQ(hostKey(options, 900000), libraryKey(6, 65536, 4));
    EXPECT_EQ(hostKey(zel::host::testing::WithTestPasswordCost(options), 10000), libraryKey(1, 64, 1));
    // Each host lived only inside hostKey, so none uses the directory any more.
    std::filesystem::remove_all(state);
}

// Released regions of secret memory and whether each was all zeros.
std::vector<std::pair<std::size_t, bool>> releasedSecrets;

// The observer is a plain function and can't capture, hence the global list. It checks the bytes
// during the call and stores only the length and the verdict, as the memory is not to be read
// later.
void RecordRelease(const void* memory, std::size_t bytes) {
    const auto* begin = static_cast<const unsigned char*>(memory);
    releasedSecrets.emplace_back(bytes, std::all_of(begin, begin + bytes, [](unsigned char b) { return b == 0; }));
}

TEST(PasswordDerivationTest, TheMemoryMatrixIsSecretMemoryZeroedBeforeRelease) {
    const ByteVector salt(64, 0x5A), password(12, 0x33);
    ByteVector key(zel::host::cryptoKeySize);
    ZelSetSecretReleaseObserver(RecordRelease);
    const zel::result_t result = zel::host::DeriveArgon2id({1, 256, 1}, password, salt, {}, {}, key);
    // Removed before the assertions, since a failed ASSERT leaves the test at once and the
    // observer would go on recording in later tests.
    ZelSetSecretReleaseObserver(nullptr);
    ASSERT_EQ(result, zel::sOk);
    // Exactly one region is expected, the matrix: 256 KiB, or 262144 bytes. Any further secret
    // memory released during the derivation would fail this.
    ASSERT_EQ(releasedSecrets.size(), 1u);
    EXPECT_EQ(releasedSecrets[0].first, 256u * 1024);
    EXPECT_TRUE(releasedSecrets[0].second);
}

TEST(PasswordDerivationTest, FipsModeDerivesWithAtLeast600000Iterations) {
    // Made without the test cost, unlike the fixture's service, because the full count is what is
    // being checked.
    Ref<zel::ICryptoProvider> service = zel::host::MakeCryptoService();
    Ref<zel::ICryptoAlgorithm> algorithm;
    // Whether the FIPS algorithm can be had depends on the machine, so its absence skips the test
    // instead of failing it.
    if (service->GetAlgorithm(zel::host::algorithmBlockFips, algorithm.Receive()) != zel::sOk)
        GTEST_SKIP() << "no FIPS provider on this machine";
    const ByteVector salt(64, 0x5A);
    const std::string_view password = "correct horse";
    Ref<zel::ICryptoContext> context;
    // Asks for 10000 on purpose: the key must still equal the one that OpenSSL derives below with
    // 600000.
    ASSERT_EQ(algorithm->CreateContextFromPassword(zel::host::keyDerivationPbkdf2Fips, 10000, salt, RangeOf(password),
                                                   context.Receive()),
              zel::sOk);
    ByteVector expected(zel::host::cryptoKeySize);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 600000, EVP_sha256(), static_cast<int>(expected.size()),
                                expected.data()),
              1);
    ByteVector key;
    ASSERT_EQ(context->GetCryptoMaterial(0, &key), zel::sOk);
    EXPECT_EQ(key, expected);
}

TEST_F(CryptoServiceTest, DerivationIsStableAndDependsOnPasswordSaltAndMode) {
    // The temporary context lives until the end of the full expression, so the raw pointer stays
    // valid while Material uses it.
    const ByteVector key = Material(FromPassword("secret", "salt-one").Get());
    EXPECT_EQ(Material(FromPassword("secret", "salt-one").Get()), key);
    EXPECT_NE(Material(FromPassword("secret", "salt-two").Get()), key);
    EXPECT_NE(Material(FromPassword("secreT", "salt-one").Get()), key);
    // An empty password is accepted and still gives a key of full length.
    EXPECT_EQ(Material(FromPassword("", "salt-one").Get()).size(), zel::host::cryptoKeySize);

    Ref<zel::ICryptoContext> context;
    // The default block algorithm refuses the derivation mode that belongs to the FIPS one.
    EXPECT_EQ(block->CreateContextFromPassword(zel::host::keyDerivationPbkdf2Fips, 10000, RangeOf("salt-one"),
                                               RangeOf("p"), context.Receive()),
              zel::eNotSupported);
    // A count of zero is an error and is not raised to the floor, unlike other low counts.
    EXPECT_EQ(block->CreateContextFromPassword(zel::host::keyDerivationArgon2id, 0, RangeOf("salt-one"), RangeOf("p"),
                                               context.Receive()),
              zel::eInvalidArgument);
    // Argon2id takes no salt under 8 bytes.
    EXPECT_EQ(block->CreateContextFromPassword(zel::host::keyDerivationArgon2id, 10000, RangeOf("salt"), RangeOf("p"),
                                               context.Receive()),
              zel::eInvalidArgument);
    // None of the three refusals may leave a context behind.
    EXPECT_FALSE(context);
}

TEST_F(CryptoServiceTest, ExportedKeyComesBackAsTheSameKey) {
    Ref<zel::ICryptoContext> original;
    ASSERT_EQ(block->CreateNewContext({}, original.Receive()), zel::sOk);
    ByteVector exported;
    ASSERT_EQ(original->ExportKey(&exported), zel::sOk);
    Ref<zel::ICryptoContext> imported;
    ASSERT_EQ(service->CreateContextFromKey(exported, imported.Receive()), zel::sOk);
    // Equal key bytes are compared first; the round trip below then shows that the imported
    // context can decrypt what the original encrypted.
    EXPECT_EQ(Material(imported.Get()), Material(original.Get()));

    const ByteVector plain(100, 0x42);
    const ByteVector cipher = Apply(original.Get(), true, plain);
    // 100 is not a multiple of 16, so padding to whole blocks would show here.
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(Apply(imported.Get(), false, cipher), plain);
}

TEST_F(CryptoServiceTest, KeyUnwrappedWithWrongPasswordIsRefused) {
    Ref<zel::ICryptoContext> content;
    ASSERT_EQ(block->CreateNewContext({}, content.Receive()), zel::sOk);
    ByteVector exported;
    ASSERT_EQ(content->ExportKey(&exported), zel::sOk);
    // Wraps the exported key by encrypting it under a key derived from the password.
    const ByteVector wrapped = Apply(FromPassword("right", "salt-one").Get(), true, exported);

    // Decrypting with the wrong password succeeds and gives bytes of the right length, as Apply
    // expects sOk. The error shows only when CreateContextFromKey examines the result, so callers
    // can't take a successful Decrypt as proof of the password.
    const ByteVector unwrapped = Apply(FromPassword("wrong", "salt-one").Get(), false, wrapped);
    EXPECT_EQ(unwrapped.size(), exported.size());
    Ref<zel::ICryptoContext> refused;
    EXPECT_TRUE(zel::Failed(service->CreateContextFromKey(unwrapped, refused.Receive())));
    EXPECT_FALSE(refused);

    EXPECT_EQ(Apply(FromPassword("right", "salt-one").Get(), false, wrapped), exported);
    // Flips one bit at the start, near it, in the middle and in the last byte, so a check that
    // covers only part of the exported form is noticed.
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, exported.size() / 2, exported.size() - 1}) {
        ByteVector damaged = exported;
        damaged[at] ^= 0x10;
        EXPECT_TRUE(zel::Failed(service->CreateContextFromKey(damaged, refused.Receive()))) << at;
    }
    ByteVector shortened(exported.begin(), exported.end() - 1);
    // A wrong length has its own result, while the damaged keys above need only fail in some way.
    EXPECT_EQ(service->CreateContextFromKey(shortened, refused.Receive()), zel::eInvalidSize);
}

TEST_F(CryptoServiceTest, BlockAndStreamingContextsKeepLengths) {
    const ByteVector key(zel::host::cryptoKeySize, 0x11);
    Ref<zel::ICryptoContext> blockContext, streamingContext;
    ASSERT_EQ(block->CreateContextFromMaterial(key, nullptr, blockContext.Receive()), zel::sOk);
    ASSERT_EQ(Algorithm(zel::host::algorithmStreamingDefault)
                  ->CreateContextFromMaterial(key, nullptr, streamingContext.Receive()),
              zel::sOk);
    // Covers whole blocks (16, 32), lengths just above and below a block boundary (17, 31, 33) and
    // longer input. Both kinds of context must return as many bytes as they got, so 17 bytes in
    // means 17 out.
    for (std::size_t size : {16, 17, 31, 32, 33, 76, 1000}) {
        const ByteVector plain(size, 0x7E);
        for (auto* context : {blockContext.Get(), streamingContext.Get()}) {
            const ByteVector cipher = Apply(context, true, plain);
            EXPECT_EQ(cipher.size(), size);
            EXPECT_EQ(Apply(context, false, cipher), plain);
        }
    }
    // The block context needs at least one full block of 16 bytes, so 15 are refused; the
    // streaming context takes even 3.
    Apply(blockContext.Get(), true, ByteVector(15), zel::eInvalidSize);
    EXPECT_EQ(Apply(streamingContext.Get(), false, Apply(streamingContext.Get(), true, {1, 2, 3})),
              (ByteVector{1, 2, 3}));

    ByteVector out;
    EXPECT_EQ(blockContext->Encrypt(zel::Variant{}, ByteVector(16), &out), zel::eInvalidArgument);
    // Key material must have exactly the service's key size; 16 bytes are refused, not stretched.
    EXPECT_EQ(block->CreateContextFromMaterial(ByteVector(16), nullptr, blockContext.Receive()), zel::eInvalidSize);
}

TEST_F(CryptoServiceTest, ModesAlgorithmsAndRandomBytes) {
    EXPECT_EQ(service->CheckMode(zel::host::cryptoModeDefault), zel::sOk);
    // FIPS support varies by machine, so the test doesn't demand it, only that CheckMode and
    // GetAlgorithm agree about it.
    const bool fipsUsable = service->CheckMode(zel::host::cryptoModeFips) == zel::sOk;
    Ref<zel::ICryptoAlgorithm> algorithm;
    EXPECT_EQ(service->GetAlgorithm(zel::host::algorithmBlockFips, algorithm.Receive()) == zel::sOk, fipsUsable);
    // 2 is neither a known mode nor a known algorithm, and both calls must say so with the same
    // result.
    EXPECT_EQ(service->CheckMode(2), zel::eNotSupported);
    EXPECT_EQ(service->GetAlgorithm(2, algorithm.Receive()), zel::eNotSupported);

    ByteVector first, second;
    ASSERT_EQ(service->GenerateRandom({}, 64, &first), zel::sOk);
    ASSERT_EQ(service->GenerateRandom({}, 64, &second), zel::sOk);
    EXPECT_EQ(first.size(), 64u);
    // Two equal runs of 64 random bytes have a chance of 1 in 2^512, so equality means the
    // generator repeats itself.
    EXPECT_NE(first, second);
    // The vector still holds 64 bytes from before; a request for none has to succeed and empty it.
    ASSERT_EQ(service->GenerateRandom({}, 0, &first), zel::sOk);
    EXPECT_TRUE(first.empty());
}

}  // namespace
