// The reader of older-format disks (MorvaneDiskManagerImpl, MorvaneDiskImpl)
// with the real legacy module. This program lies in the library directory,
// as the crypto disk module does, so that the reader finds the legacy module
// beside the file that holds its code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "encryption/common/crypto_disk_records.h"
#include "encryption/crypto_disk/result_codes.h"
#include "impl/readdisk_manager_impl.h"
#include "legacy_test_disk.h"
#include "test_host.h"

using namespace legacy_test;
using namespace encryption::file_encryption::crypto_disk;

namespace {

// Runs the reader against real disk files: the manager opens a path, the disk it returns gives
// size, settings and a reader, and the reader hands out the plain bytes part by part with a
// progress in percent. The fixture's OpenDisk keeps the result code in lastResult, so that a test
// can check why no disk came back. The services come from a TestHost, whose captured trace shows
// when the module is loaded and whose allocation count shows whether objects are released.
constexpr zel::result_t eHandleEof = zel::MakeResult(0x80070026);

class ReadDiskManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager = zel::MakeObject<MorvaneDiskManagerImpl>(host.Locator()); }

    // Returns an empty reference when the open fails; the code is then in lastResult, which the
    // next call overwrites.
    zel::Ref<IMorvaneDisk> OpenDisk(const std::filesystem::path& path, const char16_t* password = u"correct horse") {
        const std::u16string windowsPath = WindowsPathOf(path);
        zel::Ref<IMorvaneDisk> disk;
        lastResult = manager->OpenDisk(windowsPath, std::u16string_view(password), disk.Receive());
        return disk;
    }

    static zel::Ref<IReadDisk> ReaderOf(const zel::Ref<IMorvaneDisk>& disk) {
        zel::Ref<IReadDisk> reader;
        EXPECT_EQ(disk->GetDiskReader(reader.Receive()), zel::sOk);
        return reader;
    }

    // Declared before the manager and so destroyed after it, because the manager is built on this
    // host's locator.
    TestHost host;
    zel::Ref<MorvaneDiskManagerImpl> manager;
    TemporaryDirectory directory;
    zel::result_t lastResult = zel::sOk;
};

TEST_F(ReadDiskManagerTest, ReadsTheDiskInPartsOfOneMebibyteWithProgress) {
    struct Case {
        std::uint64_t blockCount;
        std::uint32_t blockSize;
        std::vector<std::size_t> partSizes;
        std::vector<std::uint32_t> progress;
    };
    // A part holds as many whole blocks as fit into 1048576 bytes: three of 300000, so 900000.
    // Progress is the share of blocks read, rounded down: with 4097 blocks, 2048 * 100 / 4097
    // gives 49 and 4096 * 100 / 4097 gives 99, so 100 appears only with the last block.
    const Case cases[] = {
        {4096, 512, {1048576, 1048576}, {50, 100}},
        {4097, 512, {1048576, 1048576, 512}, {49, 99, 100}},
        {3, 1048576, {1048576, 1048576, 1048576}, {33, 66, 100}},
        {7, 300000, {900000, 900000, 300000}, {42, 85, 100}},
        {1, 1000, {1000}, {100}},  // a block size that is no multiple of the cipher's 16 bytes
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.blockCount);
        const auto path = directory / "parts.lgd";
        // The cases share one path, so the disk of the case before is removed first.
        std::filesystem::remove(path);
        TestDiskOptions options;
        options.blockCount = testCase.blockCount;
        options.blockSize = testCase.blockSize;
        WriteTestDisk(path, options);

        const auto disk = OpenDisk(path);
        ASSERT_TRUE(disk) << std::hex << lastResult;
        std::uint64_t size = 0;
        EXPECT_EQ(disk->GetDiskSize(&size), zel::sOk);
        EXPECT_EQ(size, testCase.blockCount * testCase.blockSize);

        const auto reader = ReaderOf(disk);
        zel::ByteVector part;
        std::uint32_t progress = 0;
        // Runs on across the parts, so a gap, an overlap or a wrong order between two parts shows
        // up as a mismatch with the pattern.
        std::uint64_t offset = 0;
        for (std::size_t index = 0; index < testCase.partSizes.size(); ++index) {
            ASSERT_EQ(reader->ReadNextPart(&part, &progress), zel::sOk);
            ASSERT_EQ(part.size(), testCase.partSizes[index]);
            EXPECT_EQ(progress, testCase.progress[index]);
            const auto expected = OffsetPattern(offset, part.size());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin(), expected.end()));
            offset += part.size();
        }
        // Asked twice, because the end is a lasting state and not a signal given once.
        EXPECT_EQ(reader->ReadNextPart(&part, &progress), zel::eAlreadyDone);
        EXPECT_EQ(reader->ReadNextPart(&part, &progress), zel::eAlreadyDone);
    }
}

TEST_F(ReadDiskManagerTest, RewindStartsAgainAtBlockZero) {
    const auto path = directory / "disk.lgd";
    TestDiskOptions options;
    options.blockCount = 4097;
    WriteTestDisk(path, options);
    const auto disk = OpenDisk(path);
    ASSERT_TRUE(disk);
    const auto reader = ReaderOf(disk);
    zel::ByteVector part;
    std::uint32_t progress = 0;
    // Reads to the end, so that the rewind starts from a finished reader.
    while (reader->ReadNextPart(&part, &progress) == zel::sOk) {
    }
    EXPECT_EQ(reader->Rewind(), zel::sOk);
    ASSERT_EQ(reader->ReadNextPart(&part, &progress), zel::sOk);
    // Again 2048 of 4097 blocks: the progress starts over together with the position.
    EXPECT_EQ(progress, 49u);
    const auto expected = OffsetPattern(0, 1048576);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin(), expected.end()));
}

TEST_F(ReadDiskManagerTest, ShortReadShrinksThePartAndTheNextContinuesAfterIt) {
    const auto path = directory / "disk.lgd";
    TestDiskOptions options;
    options.blockCount = 4096;
    WriteTestDisk(path, options);
    const auto disk = OpenDisk(path);
    ASSERT_TRUE(disk);
    const auto reader = ReaderOf(disk);

    // The file loses its end after the open: the module reads what is left.
    std::vector<char> saved(std::filesystem::file_size(path));
    // Keeps the whole file, 512 + 4096 * 512 bytes, to put it back in the last step.
    std::ifstream(path, std::ios::binary).read(saved.data(), static_cast<std::streamsize>(saved.size()));
    // Leaves the header, 1000 whole blocks and 100 bytes of the next. The incomplete block must
    // not be handed out.
    std::filesystem::resize_file(path, 512 + 1000 * 512 + 100);

    zel::ByteVector part;
    std::uint32_t progress = 0;
    ASSERT_EQ(reader->ReadNextPart(&part, &progress), zel::sOk);
    EXPECT_EQ(part.size(), 1000u * 512);
    // The progress counts the blocks really read and not the 2048 a full part would hold: 100000 /
    // 4096 gives 24.
    EXPECT_EQ(progress, 1000u * 100 / 4096);

    // Nothing at all is left: a failure that does not move the position.
    std::filesystem::resize_file(path, 512 + 1000 * 512);
    // The reader stands at block 1000 and the file now ends with block 999. eHandleEof carries the
    // Win32 code 38 (0x26) in its low bits, the code the module tests expect for truncated files.
    EXPECT_EQ(reader->ReadNextPart(&part, &progress), eHandleEof);

    // Rewrites the same file in place instead of replacing it, so a handle already open on it sees
    // the restored bytes.
    WriteFile(path, saved.data(), saved.size());
    ASSERT_EQ(reader->ReadNextPart(&part, &progress), zel::sOk);
    EXPECT_EQ(part.size(), 1048576u);
    // The reader goes on at block 1000 with a full part again: 3048 * 100 / 4096 gives 74. Had the
    // failed read moved the position, the pattern check below would fail.
    EXPECT_EQ(progress, (1000u + 2048) * 100 / 4096);
    const auto expected = OffsetPattern(1000 * 512, 1048576);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin(), expected.end()));
}

TEST_F(ReadDiskManagerTest, GivesTheSettingsOfTheDisk) {
    struct Case {
        char letter;
        std::optional<char16_t> expected;
    };
    // A stored letter of 0 means that the disk has none and must come out as an empty optional,
    // not as a character of value 0.
    for (const Case testCase : {Case{'K', u'K'}, Case{0, std::nullopt}}) {
        const auto path = directory / "disk.lgd";
        std::filesystem::remove(path);
        TestDiskOptions options;
        options.lastDriveLetter = testCase.letter;
        WriteTestDisk(path, options);
        const auto disk = OpenDisk(path);
        ASSERT_TRUE(disk);
        CryptoDiskSettings settings;
        // Set to the opposite of the expected value, to prove that the call writes the field and
        // does not leave it as it was.
        settings.autoActivation = true;
        ASSERT_EQ(disk->GetDiskMetaData(&settings), zel::sOk);
        EXPECT_TRUE(std::equal(settings.id.begin(), settings.id.end(), options.diskId.begin()));
        EXPECT_FALSE(settings.autoActivation);
        EXPECT_EQ(settings.lastMountDiskLetter, testCase.expected);
    }
}

TEST_F(ReadDiskManagerTest, IsLegacyDiskTellsDisksPasswordsAndOtherFilesApart) {
    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    const auto other = directory / "other.bin";
    WriteFile(other, "not a disk", 10);

    struct Case {
        std::filesystem::path path;
        const char16_t* password;
        zel::result_t expected;
    };
    // Three answers are told apart: sOk for a disk that opens, eWrongPassword for a disk with
    // another password, and sFalse for what is no such disk. A missing file falls under sFalse and
    // is not reported as a failure.
    const Case cases[] = {
        {path, u"correct horse", zel::sOk},
        {path, u"wrong horse", eWrongPassword},
        {other, u"correct horse", zel::sFalse},
        {directory / "missing.lgd", u"correct horse", zel::sFalse},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.path.string());
        EXPECT_EQ(manager->IsLegacyDisk(WindowsPathOf(testCase.path), std::u16string_view(testCase.password)),
                  testCase.expected);
    }
}

TEST_F(ReadDiskManagerTest, FailedOpensGiveTheModulesReasonAndNoDisk) {
    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    EXPECT_FALSE(OpenDisk(path, u"wrong"));
    EXPECT_EQ(lastResult, eWrongPassword);
    // The module's own error number has to reach the trace, since the caller sees only the mapped
    // result.
    EXPECT_TRUE(host.TraceContains(" Original error: 1323"));

    // This file is a header alone, with no verifier set and no blocks after it. The trace must
    // still show 1392, so the block size limit is applied before the password and the file length
    // count.
    legacy::LegacyDiskHeader header;
    header.blockSize = 4 * 1048576;
    header.blockCount = 1;
    header.iterations = legacy::minimumIterations;
    const auto big = directory / "big.lgd";
    const auto bytes = legacy::EncodeHeader(header);
    WriteFile(big, bytes.data(), bytes.size());
    EXPECT_FALSE(OpenDisk(big));
    EXPECT_TRUE(zel::Failed(lastResult));
    EXPECT_TRUE(host.TraceContains(" Original error: 1392"));

    zel::Ref<IMorvaneDisk> disk;
    // With a valid path and password, the missing place for the result is all that can be refused.
    EXPECT_EQ(manager->OpenDisk(WindowsPathOf(path), std::u16string_view(u"correct horse"), nullptr),
              zel::eInvalidArgument);
}

TEST_F(ReadDiskManagerTest, LoadsTheModuleFromItsOwnDirectoryOnce) {
    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    ASSERT_TRUE(OpenDisk(path));
    ASSERT_TRUE(OpenDisk(path));
    std::vector<char> self(4096);
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(length, 0);
    const auto expected =
        std::filesystem::path(std::string(self.data(), length)).parent_path() / "encryption_crypto_disk_legacy.dll";
    std::string windowsForm = "Z:";
    // The trace shows the path in its Windows form, so the expected text gets the same drive and
    // backslashes.
    for (const char character : expected.string()) windowsForm += character == '/' ? '\\' : character;
    int loads = 0;
    for (const auto& line : host.TraceLines()) {
        if (line.find("MorvaneDiskManagerImpl::LoadModule Load legacy library: \"" + windowsForm + "\"") !=
            std::string::npos) {
            ++loads;
        }
    }
    // Two opens and a single load line: the manager keeps the module after the first disk is gone.
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(host.TraceContains("MorvaneDiskManagerImpl::OpenDisk Open legacy disk: \""));
}

TEST_F(ReadDiskManagerTest, OpensFromSeveralThreadsLoadTheModuleOnce) {
    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    const std::u16string windowsPath = WindowsPathOf(path);
    // Filled with a failure code, so a call that never stored its result would be noticed. The
    // vector does not grow later, so each thread can write its own element without a lock.
    std::vector<zel::result_t> results(4, zel::eUnexpected);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // The capture refers to the vector's element and not to the loop variable, so it stays
        // valid after the loop has moved on.
        threads.emplace_back(
            [&] { result = manager->IsLegacyDisk(windowsPath, std::u16string_view(u"correct horse")); });
    }
    // All threads must have ended before their results and the trace are read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(results, std::vector<zel::result_t>(4, zel::sOk));
    int loads = 0;
    // Each comparison adds 0 or 1, so the sum is the number of load lines.
    for (const auto& line : host.TraceLines()) loads += line.find("Load legacy library") != std::string::npos;
    EXPECT_EQ(loads, 1);
}

TEST_F(ReadDiskManagerTest, ObjectsGiveBackTheirMemory) {
    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    // The manager made by SetUp goes first, so that the baseline counts the host's allocations
    // without it.
    manager.Reset();
    const std::size_t baseline = host.LiveAllocations();
    manager = zel::MakeObject<MorvaneDiskManagerImpl>(host.Locator());
    {
        const auto disk = OpenDisk(path);
        ASSERT_TRUE(disk);
        // The manager and the open disk together account for two live allocations. The disk is
        // released at the end of this block, before the manager.
        EXPECT_EQ(host.LiveAllocations(), baseline + 2);
    }
    manager.Reset();
    EXPECT_EQ(host.LiveAllocations(), baseline);
}

}  // namespace
