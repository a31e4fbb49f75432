/*
 * Tests how secrets are padded, protected, recovered and compared as blobs. Plain bytes are padded
 * to a multiple of 8, with the padding length in the last byte, and then protected; the way back
 * removes the protection and cuts off the padding. An XOR protector serves the tests that must
 * look inside a blob or damage it, and the real one serves the round trip. A watch on freed memory
 * checks that plain text is wiped before its buffer is released.
 */
#include <gtest/gtest.h>

#include <string>

#include "encryption/common/memory_protector_impl.h"
#include "encryption/common/protected_blob.h"
#include "frame/class_factory.h"
#include "host/host_object.h"
#include "plain_copy_watch.h"
#include "test_host.h"

namespace {

using encryption::file_encryption::IMemoryProtector;
using encryption::file_encryption::common::SecureByteBuffer;
using namespace encryption::file_encryption::common::detail;
using zel::ByteVector;
using zel::Ref;

// XOR with the same value undoes itself, so one function can both protect and unprotect: 0x08
// becomes 0xAD and then 0x08 again.
constexpr unsigned char flip = 0xA5;

// Protection that tests can see through: every byte XORed with 0xA5.
class VisibleProtector final : public zel::host::HostObject<IMemoryProtector> {
public:
    zel::result_t ProtectMemory(const zel::MutableByteRange* range, std::uint32_t) override { return Flip(range); }
    zel::result_t UnprotectMemory(const zel::MutableByteRange* range, std::uint32_t) override { return Flip(range); }

private:
    static zel::result_t Flip(const zel::MutableByteRange* range) {
        for (unsigned char* byte = range->begin; byte != range->end; ++byte) *byte ^= flip;
        return zel::sOk;
    }
};

// Copies the units in memory order, two bytes each. A terminator is included only if the view
// covers it: "abc" gives 6 bytes, or 8 with a length of 4.
ByteVector Bytes(std::u16string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return {begin, begin + 2 * text.size()};
}

// 21 characters, so 42 bytes. The watch keeps at most 64 bytes of a marker, enough for all of this
// one.
const ByteVector marker = Bytes(u"plain-password-marker");

class ProtectedBlobTest : public ::testing::Test {
protected:
    Ref<IMemoryProtector> RealProtector() {
        Ref<IMemoryProtector> protector;
        EXPECT_EQ(zel::CreateObjectInstance<encryption::file_encryption::MemoryProtectorImpl>(
                      host->Locator(), IMemoryProtector::iid, protector.ReceiveVoid()),
                  zel::sOk);
        return protector;
    }

    zel::testing::TemporaryDirectory stateDirectory;
    std::unique_ptr<zel::host::Host> host = zel::testing::MakeTestHost(stateDirectory.Path(), false);
    Ref<IMemoryProtector> visible = zel::host::MakeHostObject<VisibleProtector>();
};

TEST_F(ProtectedBlobTest, PaddingFollowsTheTable) {
    // A remainder of 7 takes 9 bytes, not 1, so the padding is never shorter than 2: 7 plain bytes
    // become 16, while 6 become 8.
    const unsigned char paddingByRemainder[8] = {8, 7, 6, 5, 4, 3, 2, 9};
    // Sizes 0 to 17 meet each remainder at least twice, and include empty input.
    for (std::size_t plainSize = 0; plainSize <= 17; ++plainSize) {
        const ByteVector plain(plainSize, 0xC1);
        const SecureByteBuffer padded = PadBlob(plain);
        const std::size_t padding = paddingByRemainder[plainSize % 8];
        ASSERT_EQ(padded.size(), plainSize + padding) << plainSize;
        EXPECT_EQ(padded.size() % 8, 0u);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), padded.begin()));
        // The padding is zero except for its last byte, which holds the count.
        EXPECT_TRUE(std::all_of(padded.begin() + plainSize, padded.end() - 1, [](unsigned char b) { return b == 0; }));
        EXPECT_EQ(padded.back(), padding);
        // ShrinkBlob works in place, so it gets a copy.
        SecureByteBuffer shrunk = padded;
        ShrinkBlob(shrunk);
        EXPECT_TRUE(std::equal(shrunk.begin(), shrunk.end(), plain.begin(), plain.end()));
    }
}

TEST_F(ProtectedBlobTest, PasswordsWithAndWithoutTerminator) {
    // 6 bytes take 2 of padding and fill one block of 8. With the terminator the 8 bytes are
    // already aligned and still gain 8, and empty input becomes a block of padding alone.
    const struct {
        ByteVector plain;
        std::size_t blobSize;
        unsigned char lastPlainByte;
    } cases[] = {
        {Bytes(u"abc"), 8, 2},
        {Bytes({u"abc", 4}), 16, 8},
        {{}, 8, 8},
    };
    for (const auto& c : cases) {
        ByteVector blob;
        ProtectMemory(c.plain, visible.Get(), blob);
        ASSERT_EQ(blob.size(), c.blobSize);
        // Undoes the XOR on the last byte to read the padding length.
        EXPECT_EQ(blob.back() ^ flip, c.lastPlainByte);
        const SecureByteBuffer plain = UnprotectBlob(blob, visible.Get());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), c.plain.begin(), c.plain.end()));
    }
}

TEST_F(ProtectedBlobTest, RealProtectionRoundTripsAndComparesByPlainContent) {
    auto protector = RealProtector();
    ByteVector first, second, other, longer;
    ProtectMemory(marker, protector.Get(), first);
    ProtectMemory(marker, protector.Get(), second);
    ProtectMemory(Bytes(u"plain-password-markeR"), protector.Get(), other);
    // 44 bytes plus 4 of padding make 48, the same as the marker's 42 plus 6, so the blob sizes
    // alone cannot tell the two apart.
    ProtectMemory(Bytes(u"plain-password-marker!"), protector.Get(), longer);
    EXPECT_EQ(std::search(first.begin(), first.end(), marker.begin(), marker.end()), first.end());

    // Begins after the blobs are made, so only buffers freed by the comparisons are inspected.
    const zel::testing::PlainCopyWatch watch(marker);
    EXPECT_TRUE(ProtectedBlobsEqual(first, second, protector.Get()));
    EXPECT_FALSE(ProtectedBlobsEqual(first, other, protector.Get()));
    EXPECT_FALSE(ProtectedBlobsEqual(first, longer, protector.Get()));
    EXPECT_EQ(watch.LeftBehind(), 0);
}

TEST_F(ProtectedBlobTest, DamagedPaddingIsInvalidSizeAndLeavesNoPlainCopy) {
    // Both values claim more padding than the 48 bytes present; 0x31 is 49, just one too many.
    for (unsigned char damaged : {0x31, 0xFF}) {
        ByteVector plain = marker;
        // Zeros fill bytes 42 to 47, then the last one is overwritten where a valid blob would
        // hold 6.
        plain.resize(48, 0);
        plain.back() = damaged;
        ByteVector blob = plain;
        for (unsigned char& byte : blob) byte ^= flip;

        // Declared after the plain vector, so the watch ends before that vector, which still holds
        // the marker, is freed.
        const zel::testing::PlainCopyWatch watch(marker);
        try {
            UnprotectBlob(blob, visible.Get());
            ADD_FAILURE() << "no exception";
        } catch (const zel::CheckResultFailedException& exception) {
            EXPECT_EQ(exception.Result(), zel::eInvalidSize);
        }
        // The exception has already unwound UnprotectBlob here, so its plain buffer must have been
        // wiped on the failure path too.
        EXPECT_EQ(watch.LeftBehind(), 0);
    }
    // An empty buffer has no last byte to take the padding length from, so it is rejected.
    SecureByteBuffer empty;
    EXPECT_THROW(ShrinkBlob(empty), zel::CheckResultFailedException);
}

TEST_F(ProtectedBlobTest, ProtectorFailuresCarryTheirCode) {
    auto protector = RealProtector();
    // The real protector refuses 12 bytes, and the exception must carry the eUnspecified it
    // returned.
    const ByteVector notMultipleOfEight(12, 1);
    try {
        SecureByteBuffer plain;
        UnprotectMemory(notMultipleOfEight, protector.Get(), plain);
        ADD_FAILURE() << "no exception";
    } catch (const zel::CheckResultFailedException& exception) {
        EXPECT_EQ(exception.Result(), zel::eUnspecified);
    }
}

}  // namespace
