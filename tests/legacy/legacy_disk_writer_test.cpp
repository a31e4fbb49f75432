// The writer tool as a user runs it: the password on standard input, the
// disk readable by the legacy module afterwards.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "legacy_module_loader.h"
#include "legacy_test_disk.h"

using namespace legacy_test;

namespace {

// One finished run of the tool. The exit code stays -1 when the tool did not end normally, for
// example through a signal.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Runs the tool with `arguments`, `input` on its standard input; collects
// standard output and standard error.
ToolRun RunWriter(const std::string& arguments, const std::string& input, const std::filesystem::path& scratch) {
    const auto inputFile = scratch / "stdin.txt";
    const auto outputFile = scratch / "output.txt";
    WriteFile(inputFile, input.data(), input.size());
    // The shell splits the arguments at spaces. Standard error is redirected after standard
    // output, so that both end up in the same file; in the opposite order, error messages would
    // miss it.
    const std::string command = std::string(LEGACY_WRITER_PATH) + " " + arguments + " <" + inputFile.string() + " >" +
                                outputFile.string() + " 2>&1";
    const int status = std::system(command.c_str());
    ToolRun run;
    // The status from std::system is encoded, and the exit code can be taken from it only after a
    // normal exit.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream stream(outputFile);
    std::stringstream text;
    text << stream.rdbuf();
    run.output = text.str();
    return run;
}

class LegacyDiskWriterTest : public ::testing::Test {
protected:
    // Tells whether the legacy module accepts the file with this password, and fills in its meta
    // data if so. On a failed open, the buffer goes back to the module that allocated it.
    bool Opens(const std::filesystem::path& path, const std::u16string& password, LegacyDiskMetaData* metaData) {
        std::uint32_t handle = 0;
        void* buffer = nullptr;
        std::uint32_t bufferSize = 0;
        if (!module.openDisk(WindowsPathOf(path).c_str(), password.c_str(), &handle, &buffer, &bufferSize)) {
            module.freeMemory(buffer);
            return false;
        }
        // Set by the caller before the call, while the module fills in the other fields.
        metaData->recordSize = 40;
        const bool filled = module.getDiskMetaData(handle, metaData);
        // Closed whether or not the meta data could be read.
        module.closeDisk(handle);
        return filled;
    }

    LegacyModule module;
    TemporaryDirectory directory;
};

TEST_F(LegacyDiskWriterTest, WritesADiskFromAFileWithThePasswordFromStandardInput) {
    const auto data = directory / "plain.bin";
    // With blocks of 1024 bytes, 3000 bytes fill two blocks and leave 952 for a third, hence the
    // count of 3 below.
    const std::string plain(3000, 'x');
    WriteFile(data, plain.data(), plain.size());
    const auto disk = directory / "disk.lgd";
    const ToolRun run = RunWriter("--output " + disk.string() + " --input " + data.string() +
                                      " --block-size 1024 --iterations 1000 --letter m"
                                      " --id 00112233445566778899AABBCCDDEEFF",
                                  "s3cret phrase\n", directory / "");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The output includes error messages, and the password must appear in neither stream.
    EXPECT_EQ(run.output.find("s3cret"), std::string::npos);

    LegacyDiskMetaData metaData{};
    ASSERT_TRUE(Opens(disk, u"s3cret phrase", &metaData));
    EXPECT_EQ(metaData.blockSize, 1024u);
    EXPECT_EQ(metaData.blockCount, 3u);  // the last block filled up with zeros
    // Given as a small letter on the command line and stored as a capital.
    EXPECT_EQ(metaData.lastDriveLetter, 'M');
    // The first and last byte show that the id keeps the order in which its digits were typed.
    EXPECT_EQ(metaData.diskId[0], 0x00);
    EXPECT_EQ(metaData.diskId[15], 0xFF);
    // The newline that ends the input line is not part of the password; with it, the disk must not
    // open.
    EXPECT_FALSE(Opens(disk, u"s3cret phrase\n", &metaData));
}

TEST_F(LegacyDiskWriterTest, RefusesBadRequestsWithoutLeavingAFile) {
    const auto disk = directory / "disk.lgd";
    struct Case {
        std::string arguments;
        int exitCode;
        const char* message;
    };
    // Exit code 2 goes with missing or malformed options, such as an id of 4 digits. Code 1 goes
    // with requests that parse but cannot be carried out, such as a block size of 0 or an input
    // file that does not exist.
    const Case cases[] = {
        {"--size 4K", 2, "--output is required"},
        {"--output " + disk.string(), 2, "either --input or --size"},
        {"--output " + disk.string() + " --size 4K --block-size 0", 1, "block size is 0"},
        {"--output " + disk.string() + " --size 4K --block-size 2M", 1, "above 1048576"},
        {"--output " + disk.string() + " --size 0", 1, "block count is 0"},
        {"--output " + disk.string() + " --size 4K --pattern stripes", 1, "Unknown pattern"},
        {"--output " + disk.string() + " --size 4K --letter 7", 2, "--letter"},
        {"--output " + disk.string() + " --size 4K --id 1234", 2, "--id"},
        {"--output " + disk.string() + " --input " + (directory / "missing").string(), 1, "Cannot open"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.arguments);
        // A password is supplied each time, so its absence cannot be what makes the tool fail.
        const ToolRun run = RunWriter(testCase.arguments + " --iterations 1000", "pw\n", directory / "");
        EXPECT_EQ(run.exitCode, testCase.exitCode) << run.output;
        EXPECT_NE(run.output.find(testCase.message), std::string::npos) << run.output;
        // All cases share one output path, so a file left behind by one would also fail those
        // after it.
        EXPECT_FALSE(std::filesystem::exists(disk));
    }
}

TEST_F(LegacyDiskWriterTest, NeverReplacesAnExistingFile) {
    const auto disk = directory / "disk.lgd";
    WriteFile(disk, "keep me", 7);
    const ToolRun run = RunWriter("--output " + disk.string() + " --size 4K --iterations 1000", "pw\n", directory / "");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("File exists"), std::string::npos) << run.output;
    // The old content is 7 bytes long, while a 4K disk would be far larger, so the size shows that
    // the file was left alone.
    EXPECT_EQ(std::filesystem::file_size(disk), 7u);
}

TEST_F(LegacyDiskWriterTest, NeedsAPassword) {
    const auto disk = directory / "disk.lgd";
    // Empty standard input counts as no password, not as an empty one, and the tool stops without
    // leaving a disk file.
    const ToolRun run = RunWriter("--output " + disk.string() + " --size 4K --iterations 1000", "", directory / "");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("No password"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(disk));
}

}  // namespace
