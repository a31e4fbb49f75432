/*
 * Tests the crypto provider wrapper, mostly against a fake service that records what it is asked
 * for. The fixture registers the fake with the host, creates the provider through the class
 * factory, and the provider then asks the fake which modes are usable and obtains algorithms and
 * contexts from it. The fake service and its algorithms write to one shared record, which the
 * tests reset between cases and compare with the expected requests. The service must be in place
 * before the provider is created, since a refused service already fails the creation. The last
 * test uses the host's real service for a complete wrap and unwrap of a key.
 */
#include <gtest/gtest.h>

#include <vector>

#include "encryption/common/abstract_crypto_provider_impl.h"
#include "frame/class_factory.h"
#include "host/host_object.h"
#include "test_host.h"

namespace {

using encryption::file_encryption::common::AbstractCryptoProviderImpl;
using encryption::file_encryption::common::IAbstractCryptoProvider;
using zel::ByteVector;
using zel::ConstByteRange;
using zel::ICryptoContext;
using zel::Ref;

// What the provider asked the service for.
struct Calls {
    // Holds refused modes too, in the order of asking, so it shows where the search stopped.
    std::vector<std::uint32_t> checkedModes;
    std::vector<std::uint32_t> algorithmTypes;
    std::vector<std::uint32_t> keyDerivationModes;
    std::vector<std::uint32_t> iterations;
    // Counted in bytes, not characters: "pass" is recorded as 8.
    std::vector<std::size_t> passwordSizes;
    std::vector<std::size_t> materialSizes;
    // Counts contexts the service makes directly from a key; those made through an algorithm are
    // not included.
    int keyContexts = 0;
};

// Gives out only a fixed key and a chosen amount of material. Encrypt and Decrypt answer
// eNotImplemented, so a provider that relied on them here would get a failure.
class FakeContext final : public zel::host::HostObject<ICryptoContext> {
public:
    explicit FakeContext(std::size_t materialSize) : materialSize_(materialSize) {}
    zel::result_t ExportKey(ByteVector* key) override {
        key->assign(4, 0xEE);
        return zel::sOk;
    }
    zel::result_t GetAlgorithmType(std::uint32_t*) override { return zel::eNotImplemented; }
    // Ignores which material is asked for; only its length matters to the tests.
    zel::result_t GetCryptoMaterial(std::uint32_t, ByteVector* material) override {
        material->assign(materialSize_, 0x5A);
        return zel::sOk;
    }
    zel::result_t Encrypt(const zel::Variant&, ConstByteRange, ByteVector*) override { return zel::eNotImplemented; }
    zel::result_t Decrypt(const zel::Variant&, ConstByteRange, ByteVector*) override { return zel::eNotImplemented; }

private:
    std::size_t materialSize_;
};

class FakeAlgorithm final : public zel::host::HostObject<zel::ICryptoAlgorithm> {
public:
    explicit FakeAlgorithm(Calls& calls) : calls_(calls) {}
    // Not recorded here, because the algorithm type noted by GetAlgorithm already shows which
    // choice was made.
    zel::result_t CreateNewContext(ConstByteRange, ICryptoContext** context) override { return Hand(context); }
    zel::result_t CreateContextFromMaterial(ConstByteRange material, const void*, ICryptoContext** context) override {
        calls_.materialSizes.push_back(material.Size());
        return Hand(context);
    }
    zel::result_t CreateContextFromPassword(const std::uint32_t& mode, std::uint32_t iterations, ConstByteRange,
                                            ConstByteRange password, ICryptoContext** context) override {
        calls_.keyDerivationModes.push_back(mode);
        calls_.iterations.push_back(iterations);
        calls_.passwordSizes.push_back(password.Size());
        return Hand(context);
    }

private:
    // Detach gives the new object's reference to the caller's pointer; otherwise the temporary
    // would release the object at the end of the statement.
    static zel::result_t Hand(ICryptoContext** context) {
        *context = zel::host::MakeHostObject<FakeContext>(32).Detach();
        return zel::sOk;
    }
    // The same record the service writes to, so requests at both levels can be checked in one
    // place.
    Calls& calls_;
};

// Stands in for the host's crypto service. The list of usable modes steers the provider's choice
// of identifiers, and the material size steers what a key's context can supply for the streaming
// context.
class FakeCryptoService final : public zel::host::HostObject<zel::ICryptoProvider> {
public:
    FakeCryptoService(Calls& calls, std::vector<std::uint32_t> usableModes, std::size_t materialSize)
        : calls_(calls), usableModes_(std::move(usableModes)), materialSize_(materialSize) {}
    zel::result_t CheckMode(const std::uint32_t& mode) override {
        calls_.checkedModes.push_back(mode);
        // With only mode 1 usable, a question about 0 gets eNotSupported and the provider goes on
        // to ask about 1.
        return std::find(usableModes_.begin(), usableModes_.end(), mode) != usableModes_.end() ? zel::sOk
                                                                                                : zel::eNotSupported;
    }
    // The key's bytes are not looked at, so the tests can pass an empty range.
    zel::result_t CreateContextFromKey(ConstByteRange, ICryptoContext** context) override {
        ++calls_.keyContexts;
        *context = zel::host::MakeHostObject<FakeContext>(materialSize_).Detach();
        return zel::sOk;
    }
    zel::result_t CheckAlgorithm(const std::uint32_t&) override { return zel::sOk; }
    zel::result_t GetAlgorithm(const std::uint32_t& type, zel::ICryptoAlgorithm** algorithm) override {
        calls_.algorithmTypes.push_back(type);
        *algorithm = zel::host::MakeHostObject<FakeAlgorithm>(calls_).Detach();
        return zel::sOk;
    }
    zel::result_t GenerateRandom(ConstByteRange, std::size_t count, ByteVector* bytes) override {
        bytes->assign(count, 1);
        return zel::sOk;
    }

private:
    Calls& calls_;
    std::vector<std::uint32_t> usableModes_;
    // Applies to contexts made from a key; those from an algorithm have a fixed 32 bytes.
    std::size_t materialSize_;
};

class AbstractCryptoProviderTest : public ::testing::Test {
protected:
    // May be called repeatedly in one test: each call registers a new fake and returns a new
    // provider.
    Ref<IAbstractCryptoProvider> WithService(std::vector<std::uint32_t> usableModes, std::size_t materialSize = 32) {
        host->OverrideService(zel::ICryptoProvider::iid, zel::host::MakeHostObject<FakeCryptoService>(
                                                             calls, std::move(usableModes), materialSize));
        return Create();
    }
    Ref<IAbstractCryptoProvider> Create() {
        Ref<IAbstractCryptoProvider> provider;
        // EXPECT is used because ASSERT can't appear in a function that returns a value.
        EXPECT_EQ(zel::CreateObjectInstance<AbstractCryptoProviderImpl>(host->Locator(), IAbstractCryptoProvider::iid,
                                                                        provider.ReceiveVoid()),
                  zel::sOk);
        return provider;
    }

    // Declared before the host so that it is destroyed after it; the fake service registered there
    // keeps a reference to this record.
    Calls calls;
    zel::testing::TemporaryDirectory stateDirectory;
    std::unique_ptr<zel::host::Host> host = zel::testing::MakeTestHost(stateDirectory.Path(), false);
};

TEST_F(AbstractCryptoProviderTest, IdentifiersFollowTheFirstUsableCryptoMode) {
    // In the first row mode 0 is usable and the search ends there. In the second, 0 is refused and
    // 1 accepted, which changes all three identifiers, for instance the streaming type from 3 to
    // 7.
    const struct {
        std::vector<std::uint32_t> usableModes;
        std::vector<std::uint32_t> expectedChecks;
        std::uint32_t keyDerivationMode, blockType, streamingType;
    } cases[] = {
        {{0, 1}, {0}, 4, 1, 3},
        {{1}, {0, 1}, 5, 5, 7},
    };
    for (const auto& c : cases) {
        calls = {};
        auto provider = WithService(c.usableModes);
        Ref<ICryptoContext> context, streaming;
        // Drops any checks made during creation, so that only those of the password call are
        // compared.
        calls.checkedModes.clear();
        ASSERT_EQ(provider->CreateContextFromPassword(u"pass", {}, context.Receive()), zel::sOk);
        // For the second row the expected list is 0, 1, 0, 1: the result of the first search is
        // not kept for the second.
        EXPECT_EQ(calls.checkedModes, [&] {
            auto twice = c.expectedChecks;
            twice.insert(twice.end(), c.expectedChecks.begin(), c.expectedChecks.end());
            return twice;  // block algorithm, then key derivation, each chosen anew
        }());
        ASSERT_EQ(provider->CreateContextFromKey(ConstByteRange{}, context.Receive(), streaming.Receive()), zel::sOk);
        ASSERT_EQ(provider->CreateNewContext(context.Receive()), zel::sOk);
        // One entry per call above, in order. The call with a key adds only the streaming type, as
        // its block context comes straight from the service; the second row gives 5, 7, 5.
        EXPECT_EQ(calls.algorithmTypes, (std::vector<std::uint32_t>{c.blockType, c.streamingType, c.blockType}));
        EXPECT_EQ(calls.keyDerivationModes, std::vector<std::uint32_t>{c.keyDerivationMode});
        EXPECT_EQ(calls.iterations, std::vector<std::uint32_t>{10000});
        // Four UTF-16 units of two bytes each, without a terminator.
        EXPECT_EQ(calls.passwordSizes, std::vector<std::size_t>{8});
        EXPECT_EQ(calls.materialSizes, std::vector<std::size_t>{32});
    }
}

TEST_F(AbstractCryptoProviderTest, NoUsableModeFailsIdentifierChoicesButNotTheRest) {
    // Creation succeeds even though no mode is usable; the failure comes only when an identifier
    // has to be chosen.
    auto provider = WithService({});
    Ref<ICryptoContext> context, streaming;
    EXPECT_EQ(provider->CreateNewContext(context.Receive()), zel::eNotSupported);
    EXPECT_EQ(provider->CreateContextFromPassword(u"x", {}, context.Receive()), zel::eNotSupported);
    EXPECT_EQ(provider->CreateContextFromMaterial({}, context.Receive()), zel::eNotSupported);
    EXPECT_FALSE(context);
    // The fake would make a block context from any key, yet when the streaming half fails the
    // caller receives neither.
    EXPECT_EQ(provider->CreateContextFromKey({}, context.Receive(), streaming.Receive()), zel::eNotSupported);
    EXPECT_FALSE(context);
    EXPECT_FALSE(streaming);
    // The mode search fails before an algorithm is requested.
    EXPECT_TRUE(calls.algorithmTypes.empty());

    // A null streaming pointer asks for the block context alone, which needs no identifier and so
    // works without a usable mode.
    ASSERT_EQ(provider->CreateContextFromKey({}, context.Receive(), nullptr), zel::sOk);
    EXPECT_TRUE(context);
    ByteVector random;
    EXPECT_EQ(provider->GenerateRandom({}, 64, &random), zel::sOk);
    EXPECT_EQ(random.size(), 64u);
}

TEST_F(AbstractCryptoProviderTest, StreamingContextTakesAtMostTheFirst32BytesOfMaterial) {
    // Material of 48 bytes is cut to 32, while 16 bytes are passed on whole and not filled up.
    for (const auto& [material, expected] : {std::pair{48, 32}, std::pair{16, 16}}) {
        calls = {};
        auto provider = WithService({0}, material);
        Ref<ICryptoContext> block, streaming;
        ASSERT_EQ(provider->CreateContextFromKey({}, block.Receive(), streaming.Receive()), zel::sOk);
        EXPECT_TRUE(block && streaming);
        EXPECT_EQ(calls.materialSizes, std::vector<std::size_t>{static_cast<std::size_t>(expected)});
    }
    // Clears what the loop recorded, so the counts below belong to this one call.
    calls = {};
    auto provider = WithService({0});
    Ref<ICryptoContext> block;
    ASSERT_EQ(provider->CreateContextFromKey({}, block.Receive(), nullptr), zel::sOk);
    EXPECT_EQ(calls.keyContexts, 1);
    // Without a streaming context the provider neither searches for a mode nor asks for an
    // algorithm.
    EXPECT_TRUE(calls.checkedModes.empty());
    EXPECT_TRUE(calls.algorithmTypes.empty());
}

TEST_F(AbstractCryptoProviderTest, NullAndEmptyPasswordsGiveAnEmptyRange) {
    auto provider = WithService({0});
    Ref<ICryptoContext> context;
    ASSERT_EQ(provider->CreateContextFromPassword(nullptr, {}, context.Receive()), zel::sOk);
    ASSERT_EQ(provider->CreateContextFromPassword(u"", {}, context.Receive()), zel::sOk);
    // Null and "" both reach the key derivation as zero bytes; neither is refused.
    EXPECT_EQ(calls.passwordSizes, (std::vector<std::size_t>{0, 0}));
}

TEST_F(AbstractCryptoProviderTest, MissingServiceFailsTheCreation) {
    // Has to precede the creation, which passes the service's error code on unchanged.
    host->RefuseService(zel::ICryptoProvider::iid, zel::eNotFound);
    Ref<IAbstractCryptoProvider> provider;
    EXPECT_EQ(zel::CreateObjectInstance<AbstractCryptoProviderImpl>(host->Locator(), IAbstractCryptoProvider::iid,
                                                                    provider.ReceiveVoid()),
              zel::eNotFound);
    EXPECT_FALSE(provider);
}

// With the host's real service: the wrapped disk key, unwrapped with a wrong
// password, is refused as a key (the path that counts a wrong attempt).
TEST_F(AbstractCryptoProviderTest, WrongPasswordUnwrapsToBytesThatAreNoKey) {
    // No override here, so the provider works with the host's real service.
    auto provider = Create();
    ByteVector salt;
    // One salt serves all three derivations, leaving the password as the only difference between
    // them.
    ASSERT_EQ(provider->GenerateRandom({}, 64, &salt), zel::sOk);
    Ref<ICryptoContext> meta, content, wrong, reopened;
    ASSERT_EQ(provider->CreateContextFromPassword(u"right password", salt, meta.Receive()), zel::sOk);
    // Its exported key plays the disk key, which the context derived from the password wraps.
    ASSERT_EQ(provider->CreateNewContext(content.Receive()), zel::sOk);
    ByteVector key, wrapped, unwrapped;
    ASSERT_EQ(content->ExportKey(&key), zel::sOk);
    const zel::Variant parameter{zel::Variant::typeResult};
    ASSERT_EQ(meta->Encrypt(parameter, key, &wrapped), zel::sOk);

    ASSERT_EQ(provider->CreateContextFromPassword(u"wrong password", salt, wrong.Receive()), zel::sOk);
    // Decrypting with the wrong password still reports success and yields wrong bytes. The mistake
    // shows only when those bytes are offered as a key.
    ASSERT_EQ(wrong->Decrypt(parameter, wrapped, &unwrapped), zel::sOk);
    EXPECT_TRUE(zel::Failed(provider->CreateContextFromKey(unwrapped, reopened.Receive(), nullptr)));
    EXPECT_FALSE(reopened);

    Ref<ICryptoContext> again;
    // Deriving again from the same password and salt must give a context that can open what the
    // first one wrapped.
    ASSERT_EQ(provider->CreateContextFromPassword(u"right password", salt, again.Receive()), zel::sOk);
    ASSERT_EQ(again->Decrypt(parameter, wrapped, &unwrapped), zel::sOk);
    ASSERT_EQ(provider->CreateContextFromKey(unwrapped, reopened.Receive(), nullptr), zel::sOk);
    ByteVector original, restored;
    content->GetCryptoMaterial(0, &original);
    reopened->GetCryptoMaterial(0, &restored);
    // Equal material shows that the reopened context carries the same key as the one that was
    // wrapped.
    EXPECT_EQ(restored, original);
    const auto lines = host->Trace().Captured();
    // Only the refused key leaves a trace line; the successful calls and the wrong decryption add
    // none.
    ASSERT_EQ(lines.size(), 1u);
    const std::string function = "encryption::file_encryption::common::AbstractCryptoProviderImpl::CreateContextFromKey";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(function + " ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(function + " Unable to create block context."), std::string::npos)
        << lines[0];
}

}  // namespace
