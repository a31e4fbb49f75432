// What was synced survives kill -9 of the process that serves the volume,
// through the device file and through its NTFS file system, and a clean
// unmount writes back everything, synced or not.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "warden_fuse_fixture.h"

// POSIX leaves it to the program to declare this variable; posix_spawn below passes it on, so the
// server inherits the test's environment.
extern char** environ;

namespace encryption::warden::test {
namespace {

std::vector<unsigned char> ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty vector, so a lost file fails the comparison with
    // its expected contents.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The volume server, its key written to its standard input; killed with
// SIGKILL and reaped when it goes.
class VolumeServer {
public:
    // Starts the server with one pipe as its standard input and another as its standard output.
    // When a pipe cannot be made, both members keep -1 and the destructor has nothing to do.
    VolumeServer(const std::vector<std::string>& arguments, const std::vector<unsigned char>& key) {
        int input[2];
        int output[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2
        // lose the flag and stay open. Had the child inherited the write end of its own input, it
        // would never see the end of that input.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<char*> argv;
        std::string program = WARDEN_VOLUME_SERVER;
        argv.push_back(program.data());
        // argv needs writable char pointers, and the copies own the characters until posix_spawn
        // returns. The vector must not change once the pointers are taken.
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        [[maybe_unused]] const auto written = ::write(input[1], key.data(), key.size());
        ::close(input[1]);
        output_ = output[0];
    }
    ~VolumeServer() {
        Kill();
        if (output_ >= 0) ::close(output_);
    }

    // Waits for its "synced" line; false when it ends first.
    bool WaitUntilSynced() {
        // Reads until the line appears or the read fails or ends. The constructor closed the
        // parent's copy of the write end, so a server that exits early ends the loop instead of
        // blocking it.
        std::string text;
        char character = 0;
        while (text.find("synced\n") == std::string::npos && ::read(output_, &character, 1) == 1) text += character;
        return text.find("synced\n") != std::string::npos;
    }
    void Kill() {
        // The guard matters beyond a second call: kill with pid -1 would signal every process the
        // user may signal, and with 0 the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Forgetting the reaped pid lets the destructor call Kill again without signalling a
        // process that has since been given the same number.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

class DurabilityTest : public WardenFuseTest {};

TEST_F(DurabilityTest, WhatWasSyncedSurvivesKillOfTheServingProcess) {
    SKIP_WITHOUT_FUSE();
    struct Case {
        const char* mode;
        const char* where;  // a byte offset of the device, or a file of the file system
        std::size_t size;
    };
    // The device offset is 1 MiB plus 4096, and the size ends 512 bytes into a page, so the last
    // page is written only in part.
    const Case cases[] = {{"device", "1052672", 3 * 1024 * 1024 + 512}, {"ntfs", "synced.bin", 5 * 1024 * 1024}};
    unsigned seed = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mode);
        const bool ntfs = std::string(test.mode) == "ntfs";
        // Skips this case alone, so the device case still counts on a machine without NTFS
        // support.
        if (ntfs && !NtfsUnavailableReason().empty()) continue;
        const std::string name = std::string(test.mode) + ".cd";
        {
            auto disk = CreateDisk(name);
            if (ntfs) {
                ASSERT_EQ(Mount(*disk, u'P'), zel::sOk);
                ASSERT_TRUE(FormatThroughFmifs(u'P'));
                ASSERT_EQ(disk->Unmount(false), zel::sOk);
            }
        }
        ResetWarden();
        // Each case gets its own data. The server receives only the seed and the size, and the
        // test makes the expected bytes again from the same two numbers.
        ++seed;
        {
            VolumeServer server({runtimeBase_, directory_ + "/" + name, "P", test.mode, test.where,
                                 std::to_string(test.size), std::to_string(seed)},
                                key_);
            ASSERT_TRUE(server.WaitUntilSynced());
            // Killed right after the sync is reported, so the server gets no chance to unmount in
            // an orderly way. Kill also waits for its end before the container is opened again.
            server.Kill();
        }
        // This warden cleans up the mounts the killed one left.
        auto disk = OpenDisk(name);
        ASSERT_EQ(Mount(*disk, u'P'), zel::sOk);
        const auto expected = RandomBytes(test.size, seed);
        if (ntfs) {
            ASSERT_FALSE(RootDirectory(u'P').empty());
            EXPECT_EQ(ReadFile(RootDirectory(u'P') + "/" + test.where), expected);
        } else {
            EXPECT_EQ(ReadInProcess(u'P', std::stoull(test.where), test.size), expected);
        }
        EXPECT_EQ(disk->Unmount(false), zel::sOk);
        ResetWarden();
    }
}

TEST_F(DurabilityTest, ACleanUnmountWritesBackWhatWasNeverSynced) {
    SKIP_WITHOUT_NTFS();
    auto disk = CreateDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'Q'), zel::sOk);
    ASSERT_TRUE(FormatThroughFmifs(u'Q'));
    const std::string root = RootDirectory(u'Q');
    ASSERT_FALSE(root.empty());
    std::vector<std::vector<unsigned char>> contents;
    for (unsigned index = 0; index < 12; ++index) {
        // Apart from the first, the files do not end on a page boundary: file 1 has 1048576 + 777
        // = 1049353 bytes. The index is also the seed, so files swapped with one another would be
        // noticed.
        contents.push_back(RandomBytes(1024 * 1024 + index * 777, index));
        std::filesystem::create_directories(root + "/tree/" + std::to_string(index % 3));
        // The stream closes at the end of each round, which hands the data to the kernel but asks
        // for no fsync; writing it back is left to the unmount.
        std::ofstream file(root + "/tree/" + std::to_string(index % 3) + "/" + std::to_string(index), std::ios::binary);
        file.write(reinterpret_cast<const char*>(contents.back().data()), std::streamsize(contents.back().size()));
    }
    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    ResetWarden();
    // The container is opened and mounted anew, so the files are read through a new mount and not
    // the one that wrote them.
    disk = OpenDisk("vault.cd");
    ASSERT_EQ(Mount(*disk, u'Q'), zel::sOk);
    for (unsigned index = 0; index < contents.size(); ++index)
        EXPECT_EQ(ReadFile(RootDirectory(u'Q') + "/tree/" + std::to_string(index % 3) + "/" + std::to_string(index)),
                  contents[index])
            << index;
    EXPECT_EQ(disk->Unmount(false), zel::sOk);
}

}  // namespace
}  // namespace encryption::warden::test
