// The older-format module through its five exports, against disks written
// by the writer library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "encryption/crypto_disk/legacy_module.h"
#include "format/legacy_disk_key.h"
#include "legacy_module_loader.h"
#include "legacy_test_disk.h"
#include "win32/base.h"

using namespace legacy_test;
using encryption::file_encryption::crypto_disk::LegacyDiskMetaData;

namespace {

// The outcome of one OpenDisk call.
struct OpenOutcome {
    bool opened = false;
    // Stays 0 unless the module writes a handle; the tests take 0 to mean that no disk was opened.
    std::uint32_t handle = 0;
    DWORD error = 0;
    std::string reason;
};

class LegacyModuleTest : public ::testing::Test {
protected:
    // Makes one OpenDisk call and gathers all it reports, so that tests can compare the error, the
    // handle and the reason text without handling the module's buffer themselves.
    OpenOutcome Open(const std::filesystem::path& path, const std::u16string& password) {
        OpenOutcome outcome;
        void* buffer = nullptr;
        std::uint32_t bufferSize = 0;
        outcome.opened =
            module.openDisk(WindowsPathOf(path).c_str(), password.c_str(), &outcome.handle, &buffer, &bufferSize) != 0;
        // Read straight after the call, before another system call can replace it. It has a
        // meaning only when `opened` is false.
        outcome.error = GetLastError();
        // The reason comes with a length and is copied by it, not up to a terminator. The buffer
        // goes back through the module's own free function once the copy is made.
        if (bufferSize > 0) {
            outcome.reason.assign(static_cast<const char*>(buffer), bufferSize);
            module.freeMemory(buffer);
        }
        return outcome;
    }

    // gtest builds a new fixture for each test, so each one loads the module itself and starts
    // with an empty directory.
    LegacyModule module;
    TemporaryDirectory directory;
};

TEST_F(LegacyModuleTest, OpensWithItsPasswordAndReadsThePlainBlocks) {
    const auto path = directory / "disk.lgd";
    TestDiskOptions options;
    options.blockCount = 5;
    WriteTestDisk(path, options);

    const OpenOutcome outcome = Open(path, u"correct horse");
    ASSERT_TRUE(outcome.opened) << outcome.reason;
    ASSERT_NE(outcome.handle, 0u);

    LegacyDiskMetaData metaData{};
    // The caller states the size of its record before the call; RejectsMissingArguments shows that
    // 36 is refused.
    metaData.recordSize = 40;
    ASSERT_TRUE(module.getDiskMetaData(outcome.handle, &metaData));
    EXPECT_EQ(metaData.blockSize, 512u);
    EXPECT_EQ(metaData.blockCount, 5u);
    EXPECT_EQ(metaData.lastDriveLetter, 'K');
    EXPECT_EQ(0, std::memcmp(metaData.diskId, options.diskId.data(), 16));

    // Asking beyond the end gives the blocks that are there.
    std::vector<unsigned char> buffer(4 * 512);
    std::uint32_t blocksRead = 0;
    // Of the five blocks only 2, 3 and 4 lie at or after block 2, so four are asked for and three
    // come back.
    ASSERT_TRUE(module.readDisk(outcome.handle, 2, 4, &blocksRead, buffer.data()));
    EXPECT_EQ(blocksRead, 3u);
    // Drops the room for the fourth block, which was not read, so that the comparison covers just
    // bytes 1024 to 2559 of the disk.
    buffer.resize(3 * 512);
    EXPECT_EQ(buffer, OffsetPattern(2 * 512, 3 * 512));

    // A start at block 5, one past the last, is an error and not a successful read of zero blocks.
    EXPECT_FALSE(module.readDisk(outcome.handle, 5, 1, &blocksRead, buffer.data()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(module.closeDisk(outcome.handle));
    // Once closed, a handle is refused by a second close and by the metadata call alike.
    EXPECT_FALSE(module.closeDisk(outcome.handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(module.getDiskMetaData(outcome.handle, &metaData));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LegacyModuleTest, BlocksAreEncryptedOnDisk) {
    const auto path = directory / "disk.lgd";
    TestDiskOptions options;
    options.pattern = "zero";
    WriteTestDisk(path, options);
    std::ifstream stream(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // The header takes 512 bytes and the eight default blocks 4096, so block 0 starts at file
    // offset 512 and block 1 at 1024.
    ASSERT_EQ(bytes.size(), 512u + 8 * 512);
    // Zero blocks stored as zeros, or two blocks alike, would show a missing or a tweak-less cipher.
    const std::vector<char> zeros(512, 0);
    EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), bytes.begin() + 512));
    EXPECT_FALSE(std::equal(bytes.begin() + 512, bytes.begin() + 1024, bytes.begin() + 1024));
}

TEST_F(LegacyModuleTest, WrongPasswordFailsWith1323) {
    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    // A change of case, an empty password and a trailing space must all fail: nothing is trimmed
    // or folded before the check.
    for (const std::u16string password : {u"correct horsE", u"", u"correct horse "}) {
        const OpenOutcome outcome = Open(path, password);
        EXPECT_FALSE(outcome.opened);
        EXPECT_EQ(outcome.error, ERROR_WRONG_PASSWORD);
        EXPECT_EQ(outcome.handle, 0u);
        EXPECT_EQ(outcome.reason, "Wrong password");
    }
}

// The writer gets the password as UTF-8 bytes and the module gets it as UTF-16, so the disk opens
// only if the module's conversion yields the same bytes, including the surrogate pair that becomes
// four bytes.
TEST_F(LegacyModuleTest, PasswordIsTakenAsUtf8) {
    const auto path = directory / "disk.lgd";
    TestDiskOptions options;
    options.password = "p\xC3\xA4ss\xF0\x9F\x94\x91";  // "päss" and a key emoji
    WriteTestDisk(path, options);
    const OpenOutcome outcome = Open(path, u"p\u00E4ss\U0001F511");
    EXPECT_TRUE(outcome.opened) << outcome.reason;
    module.closeDisk(outcome.handle);
    // A high surrogate without its low half has no UTF-8 form. The open must report the failed
    // conversion (1113) and not a wrong password.
    EXPECT_EQ(Open(path, std::u16string(u"p\u00E4ss") + char16_t(0xD83D)).error, 1113u);
}

// A header written with the given fields and a valid verifier, then cut or
// extended to `fileSize` bytes.
void WriteCraftedDisk(const std::filesystem::path& path, legacy::LegacyDiskHeader header, std::uint64_t fileSize) {
    // An iteration count of 0 stands for the minimum. It is settled before the key is made,
    // because the key is built from the header.
    header.iterations = header.iterations ? header.iterations : legacy::minimumIterations;
    const legacy::LegacyDiskKey key(Utf8("correct horse"), header);
    // Computed once the other fields are final and before encoding; a field changed later would no
    // longer match it.
    header.verifier = key.Verifier(header);
    auto bytes = legacy::EncodeHeader(header);
    std::vector<unsigned char> file(bytes.begin(), bytes.end());
    // A size below the encoded header cuts it, as with the 300-byte case. Beyond the header the
    // file holds filler and not encrypted blocks, which is enough for tests that never read a
    // block.
    file.resize(fileSize, 0xA5);
    WriteFile(path, file.data(), file.size());
}

// Each crafted header carries a verifier that fits the password, so a refusal comes from the sizes
// and not from the password check.
TEST_F(LegacyModuleTest, RefusesFilesThatAreNoSoundDisk) {
    struct Case {
        const char* name;
        std::uint32_t blockSize;
        std::uint64_t blockCount;
        std::uint64_t fileSize;
        DWORD error;
        const char* reason;
    };
    // Most rows break one rule only: 8 * 4 = 32 bytes are really there, so just the block size is
    // wrong. In the last row 2^56 blocks of 512 bytes make 2^65, which wraps to 0 in 64 bits; a
    // plain multiplication would find the 4096-byte file long enough.
    const Case cases[] = {
        {"truncated within the blocks", 512, 8, 512 + 7 * 512 + 100, 38, "truncated"},
        {"truncated within the header", 512, 8, 300, 38, "truncated within its header"},
        {"zero block size", 0, 8, 512 + 4096, 1392, "block size is 0"},
        {"zero block count", 512, 0, 512, 1392, "block count is 0"},
        {"block size above one mebibyte", 1048576 * 2, 1, 512 + 1048576 * 2, 1392, "above 1048576"},
        {"block size below the cipher's minimum", 8, 4, 512 + 32, 1392, "below 16"},
        {"block count overflowing the size", 512, 0x0100000000000000ull, 4096, 1392, "too large"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        legacy::LegacyDiskHeader header;
        header.blockSize = testCase.blockSize;
        header.blockCount = testCase.blockCount;
        const auto path = directory / "crafted.lgd";
        WriteCraftedDisk(path, header, testCase.fileSize);
        const OpenOutcome outcome = Open(path, u"correct horse");
        EXPECT_FALSE(outcome.opened);
        EXPECT_EQ(outcome.error, testCase.error);
        // Only a part of the reason is compared, and the full text is printed on a mismatch.
        EXPECT_NE(outcome.reason.find(testCase.reason), std::string::npos) << outcome.reason;
    }
}

TEST_F(LegacyModuleTest, RefusesOtherFilesAndMissingOnes) {
    const auto text = directory / "notes.txt";
    const std::string content = "just some notes, not a disk";
    WriteFile(text, content.data(), content.size());
    // These 27 bytes are shorter than a header too, yet give 11, while a real header cut at 300
    // bytes gives 38: a foreign file is told apart from a truncated disk. The empty file below
    // counts as foreign.
    EXPECT_EQ(Open(text, u"correct horse").error, 11u);
    WriteFile(text, "", 0);
    EXPECT_EQ(Open(text, u"correct horse").error, 11u);

    const auto path = directory / "later.lgd";
    WriteTestDisk(path);
    // Opening with both in and out keeps the contents, so a single byte can be changed in place;
    // out alone would empty the file.
    std::fstream stream(path, std::ios::binary | std::ios::in | std::ios::out);
    stream.seekp(8);
    stream.put(2);  // a later format version
    stream.close();
    // A later version has its own error, so it is not mistaken for a foreign file (11).
    EXPECT_EQ(Open(path, u"correct horse").error, ERROR_NOT_SUPPORTED);

    // A missing file and a missing directory on the way to it are told apart by their codes.
    EXPECT_EQ(Open(directory / "missing.lgd", u"x").error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open(directory / "no" / "missing.lgd", u"x").error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Open(std::filesystem::path("/tmp"), u"x").error, 11u);
    const auto pipe = directory / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Nothing writes to this pipe, and a plain blocking open for reading would wait for a writer.
    // The call has to return with an error, or the test hangs.
    EXPECT_EQ(Open(pipe, u"x").error, 11u);
}

TEST_F(LegacyModuleTest, ChangedHeaderFieldsFailTheVerifier) {
    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    std::fstream stream(path, std::ios::binary | std::ios::in | std::ios::out);
    stream.seekp(48);
    stream.put('Q');  // the drive letter is covered by the verifier
    stream.close();
    // The letter was 'K' when the verifier was made. A changed field and a wrong password look the
    // same to the check, so both give the same error.
    EXPECT_EQ(Open(path, u"correct horse").error, ERROR_WRONG_PASSWORD);
}

TEST_F(LegacyModuleTest, RejectsMissingArguments) {
    std::uint32_t handle = 0;
    EXPECT_FALSE(module.openDisk(nullptr, u"x", &handle, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The handle is not an open one either, but the null record is what gets reported, so the
    // arguments are checked before the handle is looked up.
    EXPECT_FALSE(module.getDiskMetaData(12345, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const auto path = directory / "disk.lgd";
    WriteTestDisk(path);
    const OpenOutcome outcome = Open(path, u"correct horse");
    ASSERT_TRUE(outcome.opened);
    LegacyDiskMetaData metaData{};
    // With a good handle and a good pointer, the record size alone, 36 instead of 40, makes the
    // call fail.
    metaData.recordSize = 36;
    EXPECT_FALSE(module.getDiskMetaData(outcome.handle, &metaData));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    module.closeDisk(outcome.handle);
}

}  // namespace
