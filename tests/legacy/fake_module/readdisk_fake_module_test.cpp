// The reader against a legacy module that misbehaves on purpose: meta data
// the reader must refuse, short and empty reads, failed opens with a buffer.
#include <gtest/gtest.h>

#include "encryption/crypto_disk/result_codes.h"
#include "fake_legacy_behaviour.h"
#include "frame/win32_result.h"
#include "impl/readdisk_manager_impl.h"
#include "test_host.h"
#include "win32/library.h"

using namespace encryption::file_encryption::crypto_disk;

namespace {

// Turns /tmp/a.so into Z:\tmp\a.so, relying on Z: standing for the root directory.
std::u16string WindowsPathOf(const std::string& posixPath) {
    std::u16string path = u"Z:";
    for (const char character : posixPath) path += character == '/' ? u'\\' : char16_t(character);
    return path;
}

class ReadDiskFakeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test holds its own load of the module, which keeps the behaviour pointer valid until
        // TearDown. Resetting the behaviour clears settings and counters left by the test before.
        fakeModule = LoadLibraryW(WindowsPathOf(FAKE_MODULE_PATH).c_str());
        ASSERT_NE(fakeModule, nullptr);
        behaviour =
            reinterpret_cast<FakeLegacyBehaviourFunction>(GetProcAddress(fakeModule, "FakeLegacyBehaviourOf"))();
        *behaviour = {};
        manager = zel::MakeObject<MorvaneDiskManagerImpl>(host.Locator());
    }
    void TearDown() override {
        // The manager goes first, while the module it may still call is loaded.
        manager.Reset();
        FreeLibrary(fakeModule);
    }

    // Returns an empty reference on failure and leaves the code in lastResult. Path and password
    // are arbitrary, because the fake module ignores them.
    zel::Ref<IMorvaneDisk> Open() {
        zel::Ref<IMorvaneDisk> disk;
        lastResult = manager->OpenDisk(std::u16string_view(u"Z:\\any.lgd"), std::u16string_view(u"pw"), disk.Receive());
        return disk;
    }

    legacy_test::TestHost host;
    HMODULE fakeModule = nullptr;
    FakeLegacyBehaviour* behaviour = nullptr;
    zel::Ref<MorvaneDiskManagerImpl> manager;
    zel::result_t lastResult = zel::sOk;
};

TEST_F(ReadDiskFakeModuleTest, RefusesDisksItCannotReadAndClosesThem) {
    struct Case {
        const char* name;
        std::uint32_t blockSize;
        std::uint64_t blockCount;
        zel::result_t expected;
    };
    // The first two cases lie just past a limit: 1048577 is 1048576 + 1, and 0x100000000 is one
    // more than a 32-bit number can hold. Zeros are reported with a different code.
    const Case cases[] = {
        {"block size above one mebibyte", 1048577, 1, zel::eInvalidSize},
        {"more blocks than a 32-bit position reaches", 512, 0x100000000ull, zel::eInvalidSize},
        {"zero block size", 0, 8, zel::eUnknownException},
        {"zero block count", 512, 0, zel::eUnknownException},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        *behaviour = {};
        behaviour->blockSize = testCase.blockSize;
        behaviour->blockCount = testCase.blockCount;
        EXPECT_FALSE(Open());
        EXPECT_EQ(lastResult, testCase.expected);
        // The module did open the disk before its meta data was refused, so exactly one close must
        // follow.
        EXPECT_EQ(behaviour->opens, 1);
        EXPECT_EQ(behaviour->closes, 1);
    }
}

TEST_F(ReadDiskFakeModuleTest, ShortReadsContinueAfterTheBlocksRead) {
    behaviour->blockCount = 4096;
    behaviour->maxBlocksPerRead = 1000;
    const auto disk = Open();
    ASSERT_TRUE(disk) << std::hex << lastResult;
    zel::Ref<IReadDisk> reader;
    ASSERT_EQ(disk->GetDiskReader(reader.Receive()), zel::sOk);
    zel::ByteVector part;
    std::uint32_t progress = 0;
    // Runs on across the parts, so a block skipped or read twice after a short read shows up as a
    // wrong fill byte.
    std::uint64_t block = 0;
    std::vector<std::uint32_t> progressValues;
    while (reader->ReadNextPart(&part, &progress) == zel::sOk) {
        ASSERT_EQ(part.size() % 512, 0u);
        for (std::size_t offset = 0; offset < part.size(); offset += 512, ++block) {
            ASSERT_EQ(part[offset], block & 0xFF) << "block " << block;
        }
        progressValues.push_back(progress);
    }
    EXPECT_EQ(block, 4096u);
    // The reads give 1000 blocks four times and then 96. Progress is the percentage rounded down:
    // 1000 of 4096 is 24.4 and gives 24, 4000 gives 97, and the last part gives 100.
    EXPECT_EQ(progressValues, (std::vector<std::uint32_t>{24, 48, 73, 97, 100}));
}

TEST_F(ReadDiskFakeModuleTest, AReadWithoutBlocksFailsInsteadOfLoopingForEver) {
    const auto disk = Open();
    ASSERT_TRUE(disk);
    zel::Ref<IReadDisk> reader;
    ASSERT_EQ(disk->GetDiskReader(reader.Receive()), zel::sOk);
    behaviour->readGivesNothing = true;
    zel::ByteVector part;
    std::uint32_t progress = 0;
    EXPECT_EQ(reader->ReadNextPart(&part, &progress), zel::MakeResult(0x80070026));
    // After the failed read the reader still stands at block 0: the next part begins with that
    // block's fill byte and holds all 8 blocks.
    behaviour->readGivesNothing = false;
    ASSERT_EQ(reader->ReadNextPart(&part, &progress), zel::sOk);
    EXPECT_EQ(part.size(), 8u * 512);
    EXPECT_EQ(part[0], 0);
    EXPECT_EQ(progress, 100u);
}

TEST_F(ReadDiskFakeModuleTest, FailedOpensReleaseTheModulesBuffer) {
    struct Case {
        std::uint32_t error;
        zel::result_t expected;
    };
    // Error 1323 has a result of its own for a wrong password, while 5 is passed on as a converted
    // Win32 error. Either way the buffer from the failed open must be given back once.
    for (const Case testCase : {Case{1323, eWrongPassword}, Case{5, zel::ResultFromWin32Error(5)}}) {
        *behaviour = {};
        behaviour->openError = testCase.error;
        EXPECT_FALSE(Open());
        EXPECT_EQ(lastResult, testCase.expected);
        EXPECT_EQ(behaviour->frees, 1);
    }
}

TEST_F(ReadDiskFakeModuleTest, AnOpenDiskOutlivesItsManager) {
    auto disk = Open();
    ASSERT_TRUE(disk);
    // The disk and its reader have to keep working without the manager. The disk stays open while
    // they are held and is closed once after both are released.
    manager.Reset();
    zel::Ref<IReadDisk> reader;
    ASSERT_EQ(disk->GetDiskReader(reader.Receive()), zel::sOk);
    zel::ByteVector part;
    std::uint32_t progress = 0;
    EXPECT_EQ(reader->ReadNextPart(&part, &progress), zel::sOk);
    EXPECT_EQ(behaviour->closes, 0);
    reader.Reset();
    disk.Reset();
    EXPECT_EQ(behaviour->closes, 1);
}

}  // namespace
