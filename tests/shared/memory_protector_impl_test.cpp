/*
 * Checks which system library the memory protector ends up using and how it reports failures.
 * Crypt32 is preferred, Advapi32 takes over when Crypt32 cannot be used, and creation fails when
 * neither can. A test steers this by filling a temporary directory and making it the system
 * library directory before it creates the protector. The teardown resets that directory, because
 * the setting does not belong to the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "encryption/common/memory_protector_impl.h"
#include "frame/class_factory.h"
#include "test_host.h"
#include "win32/library.h"

namespace {

using encryption::file_encryption::IMemoryProtector;
using encryption::file_encryption::MemoryProtectorImpl;
using zel::ByteVector;
using zel::Ref;

// Turns each byte into one UTF-16 unit, which is correct for ASCII paths only.
std::u16string Wide(const std::filesystem::path& path) {
    const std::string text = path.string();
    return {text.begin(), text.end()};
}

class MemoryProtectorTest : public ::testing::Test {
protected:
    void TearDown() override { ZelSetSystemLibraryDirectory(nullptr); }

    // The protector as the module's class factory creates it.
    zel::result_t Create(Ref<IMemoryProtector>& protector) {
        return zel::CreateObjectInstance<MemoryProtectorImpl>(host->Locator(), IMemoryProtector::iid,
                                                              protector.ReceiveVoid());
    }

    void UseLibraryDirectory(const std::filesystem::path& directory) {
        ASSERT_TRUE(ZelSetSystemLibraryDirectory(Wide(directory).c_str()));
    }

    static void ExpectRoundTrips(IMemoryProtector* protector) {
        // All sizes are multiples of 8; the last test shows that 12 bytes are refused.
        for (std::size_t size : {8, 16, 64}) {
            ByteVector bytes(size);
            // The cast wraps modulo 256: index 63 gives 442, stored as 186. As 7 is odd, no value
            // repeats within 64 bytes.
            for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
            const ByteVector plain = bytes;
            // Points into the vector, which is changed in place and must not be reallocated while
            // the range is in use.
            const zel::MutableByteRange range{bytes.data(), bytes.data() + bytes.size()};
            ASSERT_EQ(protector->ProtectMemory(&range, 0), zel::sOk);
            EXPECT_EQ(bytes.size(), size);
            EXPECT_NE(bytes, plain);
            ASSERT_EQ(protector->UnprotectMemory(&range, 0), zel::sOk);
            EXPECT_EQ(bytes, plain);
        }
    }

    zel::testing::TemporaryDirectory stateDirectory;
    zel::testing::TemporaryDirectory libraryDirectory;
    std::unique_ptr<zel::host::Host> host = zel::testing::MakeTestHost(stateDirectory.Path(), false);
};

TEST_F(MemoryProtectorTest, Crypt32IsUsedWhenCompleteAndAdvapi32IsNeverLoaded) {
    Ref<IMemoryProtector> protector;
    ASSERT_EQ(Create(protector), zel::sOk);
    ExpectRoundTrips(protector.Get());
    EXPECT_TRUE(host->Trace().Captured().empty());
    // GetModuleHandleW finds only modules that are already loaded, so asking does not load them.
    EXPECT_NE(GetModuleHandleW(u"Crypt32.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"Advapi32.dll"), nullptr);
}

TEST_F(MemoryProtectorTest, MissingUnprotectFunctionFallsBackToAdvapi32WithOneFailureLine) {
    // This copy exports CryptProtectMemory but not its counterpart, so loading the library works
    // and looking up the second function fails.
    std::filesystem::copy_file(FAKE_CRYPT32, libraryDirectory.Path() / "Crypt32.dll");
    std::filesystem::create_symlink(ADVAPI32, libraryDirectory.Path() / "Advapi32.dll");
    UseLibraryDirectory(libraryDirectory.Path());
    Ref<IMemoryProtector> protector;
    ASSERT_EQ(Create(protector), zel::sOk);
    const auto lines = host->Trace().Captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("MemoryProtectorCrypt32::InternalSafeLoad"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"CryptUnprotectMemory\""), std::string::npos) << lines[0];
    EXPECT_NE(GetModuleHandleW(u"Advapi32.dll"), nullptr);
    // The fake's CryptProtectMemory leaves the bytes as they are, so the check for changed bytes
    // would fail if it were still in use.
    ExpectRoundTrips(protector.Get());
}

TEST_F(MemoryProtectorTest, NeitherLibraryUsableFailsTheCreation) {
    // The directory is empty, so neither library can be found.
    UseLibraryDirectory(libraryDirectory.Path());
    Ref<IMemoryProtector> protector;
    EXPECT_EQ(Create(protector), zel::eModuleNotFound);
    EXPECT_FALSE(protector);
}

TEST_F(MemoryProtectorTest, SystemFailuresBecomeUnspecifiedErrorsWithTheirCause) {
    const struct {
        bool useAdvapi32;
        // The two libraries report errors differently, one through GetLastError and one through a
        // returned status. The negative number is 0xC000000D read as a signed 32-bit value.
        const char* cause;
    } cases[] = {{false, "GetLastError=87"}, {true, "NTSTATUS=-1073741811"}};
    for (const auto& c : cases) {
        // With no Crypt32 in this directory, the second case has to go through Advapi32.
        if (c.useAdvapi32) {
            std::filesystem::create_symlink(ADVAPI32, libraryDirectory.Path() / "Advapi32.dll");
            UseLibraryDirectory(libraryDirectory.Path());
        }
        Ref<IMemoryProtector> protector;
        ASSERT_EQ(Create(protector), zel::sOk);
        // Falling back may already have written a line during creation; clearing leaves only what
        // ProtectMemory writes.
        host->Trace().ClearCaptured();
        ByteVector bytes(12, 0x33);
        const zel::MutableByteRange range{bytes.data(), bytes.data() + bytes.size()};
        EXPECT_EQ(protector->ProtectMemory(&range, 0), zel::eUnspecified);
        // A refused call leaves the caller's bytes untouched.
        EXPECT_EQ(bytes, ByteVector(12, 0x33));
        const auto lines = host->Trace().Captured();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("encryption::file_encryption::MemoryProtectorImpl::ProtectMemory "), std::string::npos);
        EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
        EXPECT_EQ(protector->UnprotectMemory(nullptr, 0), zel::eInvalidArgument);
    }
}

}  // namespace
