// cryptodisk in embedded mode against real containers in a temporary
// directory, passwords on standard input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "format/secure_bytes.h"
#include "older_format_disk.h"
#include "program_runner.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, which holds both the containers and the program's state. Each
// Run starts a new process, so whatever one command leaves for the next has to go through that
// directory.
class CryptodiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("cryptodisk-test-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was killed may have left a directory of the same
        // name; its files would make a create fail.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    ProgramResult Run(std::vector<std::string> arguments, const std::string& input = "") {
        // The common options go in front of the command. With the same state directory each time,
        // successive processes in one test see the same state; a command that needs no password
        // gets empty input.
        arguments.insert(arguments.begin(), {"--state-dir", (directory_ / "state").string(), "--password-stdin"});
        return RunProgram(CRYPTODISK_PATH, arguments, {input, std::nullopt});
    }
    std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }
    // The exit code is left to the caller, so tests that depend on the disk assert it. The default
    // password ends with a newline because passwords are read as lines.
    ProgramResult Create(const std::string& name, const std::string& password = "secret\n") {
        return Run({"create", PathOf(name), "--size", "4M"}, password);
    }

    fs::path directory_;
};

// Exit code 8 means that this build cannot do the operation yet.
#define SKIP_IF_NOT_BUILT(result, what) \
    if ((result).exitCode == 8) GTEST_SKIP() << what << " is not built yet: " << (result).err

TEST_F(CryptodiskTest, CreatedDiskIsInspectedConfiguredAndRenamed) {
    const ProgramResult created = Create("vault.cd");
    ASSERT_EQ(created.exitCode, 0) << created.err;
    EXPECT_NE(created.out.find("Created crypto disk " + PathOf("vault.cd")), std::string::npos);
    EXPECT_TRUE(fs::exists(directory_ / "vault.cd"));

    const ProgramResult info = Run({"info", PathOf("vault.cd")});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("is a crypto disk"), std::string::npos);
    EXPECT_NE(info.out.find("automatic activation: off"), std::string::npos);

    // The letter is given in lower case and expected back as K:, so the program has to normalise
    // it.
    const ProgramResult changed =
        Run({"settings", PathOf("vault.cd"), "--auto-activation", "on", "--last-letter", "k"});
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    const ProgramResult shown = Run({"settings", PathOf("vault.cd")});
    EXPECT_NE(shown.out.find("automatic activation: on"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("last drive letter:    K:"), std::string::npos) << shown.out;
    // Only the letter is named here; the check for automatic activation below shows that the
    // setting made before survives a partial change.
    const ProgramResult cleared = Run({"settings", PathOf("vault.cd"), "--last-letter", "none"});
    EXPECT_NE(cleared.out.find("last drive letter:    none"), std::string::npos) << cleared.out;
    EXPECT_NE(cleared.out.find("automatic activation: on"), std::string::npos) << "a change keeps the others";

    const ProgramResult renamed = Run({"rename", PathOf("vault.cd"), PathOf("moved.cd")});
    EXPECT_EQ(renamed.exitCode, 0) << renamed.err;
    EXPECT_FALSE(fs::exists(directory_ / "vault.cd"));
    // The new path must hold a working disk, not merely exist.
    EXPECT_EQ(Run({"info", PathOf("moved.cd")}).exitCode, 0);
    const ProgramResult gone = Run({"info", PathOf("vault.cd")});
    // Code 5 covers a path that does not exist as well as a file that is not a crypto disk; only
    // the message tells them apart.
    EXPECT_EQ(gone.exitCode, 5);
    EXPECT_NE(gone.err.find(PathOf("vault.cd") + " does not exist"), std::string::npos) << gone.err;
}

TEST_F(CryptodiskTest, RefusalsNameTheThingAndTheReason) {
    ASSERT_EQ(Create("vault.cd").exitCode, 0);
    std::ofstream(directory_ / "plain.txt") << "not a disk";
    ASSERT_EQ(Create("other.cd").exitCode, 0);
    struct Case {
        // The expected text has to appear in the error output, and in most cases it names the path
        // together with the reason.
        std::vector<std::string> arguments;
        // A negative value accepts any failure. It is used for the missing parent directory, where
        // only a nonzero code and the path in the message are required.
        int exitCode;
        std::string message;
    } cases[] = {
        {{"info", PathOf("plain.txt")}, 5, PathOf("plain.txt") + " is not a crypto disk"},
        {{"settings", PathOf("missing.cd")}, 5, PathOf("missing.cd") + " does not exist"},
        {{"create", PathOf("vault.cd"), "--size", "4M"}, 6, PathOf("vault.cd") + " already exists"},
        {{"rename", PathOf("vault.cd"), PathOf("other.cd")}, 6, PathOf("other.cd") + " already exists"},
        {{"create", PathOf("no/such/dir.cd"), "--size", "4M"}, -1, "no/such/dir.cd"},
        {{"unmount", PathOf("vault.cd")}, 6, PathOf("vault.cd") + " is not mounted"},
        {{"info", "--volume", "Q"}, 5, "No crypto disk is mounted at Q:"},
    };
    for (const Case& entry : cases) {
        // The password is given to all cases, so that a create is refused because of its path and
        // not for want of a password.
        const ProgramResult result = Run(entry.arguments, "secret\n");
        if (entry.exitCode >= 0)
            EXPECT_EQ(result.exitCode, entry.exitCode) << entry.message << ": " << result.err;
        else
            EXPECT_NE(result.exitCode, 0) << entry.message;
        EXPECT_NE(result.err.find(entry.message), std::string::npos) << result.err;
    }
    // Both disks took part in refused commands: vault.cd as a create target and a rename source,
    // other.cd as a rename target.
    EXPECT_TRUE(fs::exists(directory_ / "vault.cd")) << "no refusal loses the disk";
    EXPECT_TRUE(fs::exists(directory_ / "other.cd"));
}

TEST_F(CryptodiskTest, WrongPasswordIsNamedWithItsOwnExitCode) {
    ASSERT_EQ(Create("vault.cd").exitCode, 0);
    const ProgramResult deleted = Run({"delete", PathOf("vault.cd")}, "wrong\n");
    // The skip returns from the test body, so it has to stand before the checks that would fail
    // when the operation is missing.
    SKIP_IF_NOT_BUILT(deleted, "deleting a disk");
    EXPECT_EQ(deleted.exitCode, 3) << deleted.err;
    EXPECT_NE(deleted.err.find("Wrong password for " + PathOf("vault.cd")), std::string::npos) << deleted.err;
    // The message and the code alone would not show that the refusal came before the file was
    // removed.
    EXPECT_TRUE(fs::exists(directory_ / "vault.cd"));
}

TEST_F(CryptodiskTest, DiskIsDeletedWithItsPassword) {
    ASSERT_EQ(Create("vault.cd").exitCode, 0);
    const ProgramResult deleted = Run({"delete", PathOf("vault.cd")}, "secret\n");
    SKIP_IF_NOT_BUILT(deleted, "deleting a disk");
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
    EXPECT_FALSE(fs::exists(directory_ / "vault.cd"));
}

TEST_F(CryptodiskTest, PasswordChangeTakesBothPasswordsFromStandardInput) {
    ASSERT_EQ(Create("vault.cd").exitCode, 0);
    // The first line is the current password and the second the new one; both come through the
    // same standard input.
    const ProgramResult changed = Run({"passwd", PathOf("vault.cd")}, "secret\nnew secret\n");
    SKIP_IF_NOT_BUILT(changed, "changing a password");
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    // Trying to delete with the old password proves that it no longer opens the disk. The expected
    // refusal leaves the file in place, so the last line can delete it with the new password.
    const ProgramResult old = Run({"delete", PathOf("vault.cd")}, "secret\n");
    SKIP_IF_NOT_BUILT(old, "deleting a disk");
    EXPECT_EQ(old.exitCode, 3) << old.err;
    EXPECT_EQ(Run({"delete", PathOf("vault.cd")}, "new secret\n").exitCode, 0);
}

TEST_F(CryptodiskTest, ForegroundMountHoldsTheVolumeUntilTerminated) {
    ASSERT_EQ(Create("vault.cd").exitCode, 0);
    const std::string output = PathOf("mount.out");
    // Started without Run because it has to keep running while the test looks at it; the common
    // options are therefore repeated, with the same state directory.
    BackgroundProgram mount(CRYPTODISK_PATH,
                            {"--state-dir", (directory_ / "state").string(), "--password-stdin", "mount",
                             PathOf("vault.cd"), "--letter", "T"},
                            "secret\n", output);
    // Reads the whole file again at each call, since the program is still writing to it.
    const auto text = [&] {
        std::ifstream file(output);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // Waits up to 200 times 50 ms, about 10 seconds, and stops early once the program reports the
    // mount or exits.
    for (int attempt = 0; attempt < 200 && mount.Running() && text().find("stays mounted") == std::string::npos;
         ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stop also yields the exit code of a program that has already ended, which is how a build
    // without mounting is told from a failed mount.
    if (!mount.Running() && mount.Stop() == 8) GTEST_SKIP() << "mounting is not built yet: " << text();
    ASSERT_TRUE(mount.Running()) << text();
    EXPECT_NE(text().find("Mounted " + PathOf("vault.cd") + " at T:"), std::string::npos) << text();
    // Being stopped is the normal end of a foreground mount, so the code is 0 and the unmount must
    // be reported.
    EXPECT_EQ(mount.Stop(), 0) << text();
    EXPECT_NE(text().find("Unmounted " + PathOf("vault.cd")), std::string::npos) << text();
    // Renaming is refused while a process holds the container, so success shows that the mount let
    // go of it.
    EXPECT_EQ(Run({"rename", PathOf("vault.cd"), PathOf("moved.cd")}).exitCode, 0) << "the disk is free again";
}

// Two processes that mount one container at once: one mounts it, the other is
// refused at once; while it stays mounted no other process deletes, renames or
// re-keys it, and the disk is whole afterwards.
TEST_F(CryptodiskTest, AContainerMountedByOneProcessIsRefusedToEveryOther) {
    ASSERT_EQ(Create("vault.cd").exitCode, 0);
    std::vector<std::unique_ptr<BackgroundProgram>> mounts;
    // The position in this string is also the index into `mounts` and selects the output file: 0
    // is T and 1 is U. The letters differ so that the two processes compete for the container and
    // not for a drive letter.
    const std::string letters = "TU";
    for (const char letter : letters)
        mounts.push_back(std::make_unique<BackgroundProgram>(
            CRYPTODISK_PATH,
            std::vector<std::string>{"--state-dir", (directory_ / "state").string(), "--password-stdin", "mount",
                                     PathOf("vault.cd"), "--letter", std::string(1, letter)},
            "secret\n", PathOf(std::string("mount-") + letter + ".out")));
    const auto text = [&](std::size_t index) {
        std::ifstream file(PathOf(std::string("mount-") + letters[index] + ".out"));
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // A mount is decided when its process has ended, which is the refusal, or when it says that it
    // stays mounted. Waiting for both avoids judging the race too early.
    const auto settled = [&](std::size_t index) {
        return !mounts[index]->Running() || text(index).find("stays mounted") != std::string::npos;
    };
    // At most 400 times 50 ms, about 20 seconds for both processes together.
    for (int attempt = 0; attempt < 400 && !(settled(0) && settled(1)); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(settled(0) && settled(1)) << text(0) << text(1);
    // The two values differ only if one process runs and the other has ended; two winners or two
    // losers both fail here.
    ASSERT_NE(mounts[0]->Running(), mounts[1]->Running()) << "exactly one mount wins:\n" << text(0) << text(1);
    const std::size_t loser = mounts[0]->Running() ? 1 : 0;
    // Code 12 stands for a container that another process holds, and it is the same for the
    // commands tried below.
    EXPECT_EQ(mounts[loser]->Stop(), 12) << text(loser);
    EXPECT_NE(text(loser).find(PathOf("vault.cd") + " is in use by another process"), std::string::npos)
        << text(loser);

    // Read once both mounts are decided, so that the comparison covers the refused commands and
    // not the mounting itself. The lambda is called on the spot and keeps at most the first 8192
    // bytes.
    const auto before = [&] {
        std::ifstream file(PathOf("vault.cd"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {}).substr(0, 8192);
    }();
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
    };
    // The passwords are correct, so a refusal can only come from the mount and not from a wrong
    // password.
    const Case refusals[] = {
        {{"delete", PathOf("vault.cd")}, "secret\n"},
        {{"rename", PathOf("vault.cd"), PathOf("moved.cd")}, ""},
        {{"passwd", PathOf("vault.cd")}, "secret\nnew secret\n"},
    };
    for (const Case& refusal : refusals) {
        const ProgramResult refused = Run(refusal.arguments, refusal.input);
        EXPECT_EQ(refused.exitCode, 12) << refusal.arguments[0] << ": " << refused.err;
        EXPECT_NE(refused.err.find(PathOf("vault.cd") + " is in use by another process"), std::string::npos)
            << refusal.arguments[0] << ": " << refused.err;
    }
    // A refused rename must not leave anything under the new name either.
    EXPECT_FALSE(fs::exists(directory_ / "moved.cd"));
    std::ifstream file(PathOf("vault.cd"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}).substr(0, 8192), before) << "header unchanged";
    // Info has to work while the winner still holds the container, so this must run before the
    // winner is stopped.
    EXPECT_EQ(Run({"info", PathOf("vault.cd")}).exitCode, 0) << "queries stay open";

    // The indexes are 0 and 1, so the other one is 1 minus the loser.
    const std::size_t winner = 1 - loser;
    EXPECT_EQ(mounts[winner]->Stop(), 0) << text(winner);
    // Works only if the refused passwd above changed nothing, because it gives the original
    // password again, and only if the winner has released the container.
    EXPECT_EQ(Run({"passwd", PathOf("vault.cd")}, "secret\nnew secret\n").exitCode, 0) << "the old password still holds";
}

TEST_F(CryptodiskTest, OlderFormatDiskIsConvertedWithItsPassword) {
    WriteOlderFormatDisk(PathOf("old.img"), "secret");
    // A disk in the current format, for the case where there is nothing to convert.
    ASSERT_EQ(Create("current.cd").exitCode, 0);

    // Run before the real conversion: the wrong password must leave the older disk intact, or the
    // conversion with the right one below would fail.
    const ProgramResult wrong = Run({"convert", PathOf("old.img")}, "wrong\n");
    EXPECT_EQ(wrong.exitCode, 3) << wrong.err;
    EXPECT_NE(wrong.err.find("Wrong password for " + PathOf("old.img")), std::string::npos) << wrong.err;
    // The password is right for this disk, so what is refused is its format, with the code used
    // for a file of the wrong kind.
    const ProgramResult current = Run({"convert", PathOf("current.cd")}, "secret\n");
    EXPECT_EQ(current.exitCode, 5) << current.err;
    EXPECT_NE(current.err.find(PathOf("current.cd") + " is not a crypto disk of the older format"), std::string::npos)
        << current.err;

    const ProgramResult converted = Run({"convert", PathOf("old.img")}, "secret\n");
    SKIP_IF_NOT_BUILT(converted, "converting an older-format disk");
    EXPECT_EQ(converted.exitCode, 0) << converted.err;
    // The conversion keeps the path: info now accepts old.img itself as a crypto disk.
    EXPECT_EQ(Run({"info", PathOf("old.img")}).exitCode, 0) << "the converted disk is a crypto disk";
}

// What a killed conversion left is named by info and removed by the next
// conversion; the container of a running conversion (held) is neither.
TEST_F(CryptodiskTest, InfoNamesWhatAKilledConversionLeftAndConvertRemovesIt) {
    WriteOlderFormatDisk(PathOf("old.img"), "secret");
    // Both names begin with the older disk's name without its extension, followed by an identifier
    // in braces. The files hold only a line of text, so the name and the lock are what the program
    // has to go by.
    const std::string dead = PathOf("old_{0B3E6F1A-77C2-4D10-9E55-1C2D3E4F5A6B}");
    const std::string held = PathOf("old_{5A6B7C8D-0102-4304-8506-0708090A0B0C}");
    std::ofstream(dead) << "left by a killed conversion";
    std::ofstream(held) << "a running conversion's container";
    // Opened for writing because a write lock needs a descriptor that can write.
    const int holder = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // Start and length stay zero, and a zero length means up to the end of the file, however far
    // it grows. The process id must also be zero for this kind of lock.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // The lock belongs to the open file description, so it lasts until `holder` is closed and
    // conflicts with locks that the started program tries to take. This is what makes the
    // container look like one in use.
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &whole), 0);

    // The exit code is not checked here, only the notice in the error output.
    const ProgramResult older = Run({"info", PathOf("old.img")});
    EXPECT_NE(older.err.find(dead + " is the unfinished container of a conversion of " + PathOf("old.img") +
                             " that was stopped; the next 'cryptodisk convert " + PathOf("old.img") + "' removes it"),
              std::string::npos)
        << older.err;
    // A container in use must not be called a leftover, since the user would be told that the next
    // conversion removes it.
    EXPECT_EQ(older.err.find(held), std::string::npos) << older.err;
    const ProgramResult converted = Run({"convert", PathOf("old.img")}, "secret\n");
    SKIP_IF_NOT_BUILT(converted, "converting an older-format disk");
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    EXPECT_FALSE(fs::exists(dead));
    // The conversion cleans up only what nobody holds. The lock is released after this check, and
    // from then on the same file counts as a leftover.
    EXPECT_TRUE(fs::exists(held));
    ::close(holder);

    // An older disk set aside by a conversion through a driver-side service
    // that moves it aside before the container takes its place.
    const std::string setAside = PathOf("old_legacy_{0B3E6F1A-77C2-4D10-9E55-1C2D3E4F5A6B}");
    // The infix in the name marks a disk that was set aside, as opposed to an unfinished
    // container.
    std::ofstream(setAside) << "the older disk";
    const ProgramResult current = Run({"--json", "info", PathOf("old.img")});
    EXPECT_EQ(current.exitCode, 0) << current.err;
    // The notice goes to the error output even with --json, so that standard output remains JSON.
    EXPECT_NE(current.err.find(setAside + " is the older disk that a conversion of " + PathOf("old.img") +
                               " set aside before it was stopped"),
              std::string::npos)
        << current.err;
    // The list has both leftovers, the older disk first, and then the container that was locked
    // before and is free now. The match is on the exact text, so order and spacing count.
    EXPECT_NE(current.out.find("\"conversion_leftovers\":[\"" + setAside + "\",\"" + held + "\"]"), std::string::npos)
        << current.out;
    // Takes the disk away from its path, which leaves the older disk that was set aside as the one
    // to recover.
    fs::rename(PathOf("old.img"), PathOf("gone.img"));
    const ProgramResult missing = Run({"info", PathOf("old.img")});
    // With the path empty the notice changes: it gives the command that moves the older disk back,
    // not just a report of a leftover.
    EXPECT_NE(missing.err.find(PathOf("old.img") + " is missing, and " + setAside +
                               " is its older disk, set aside by a conversion that was stopped; move it back with 'mv " +
                               setAside + " " + PathOf("old.img") + "'"),
              std::string::npos)
        << missing.err;
}

TEST_F(CryptodiskTest, BadArgumentsAreRefusedBeforeAnythingHappens) {
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        // Mistakes in the command line end with 2, while a password that is empty, absent or too
        // long ends with 1. An input of just a newline is an empty password; no input at all is a
        // missing one.
        int exitCode;
        // The size cases cover a bad suffix, zero, overflow and a value below the minimum:
        // 99999999999T is more than 10 to the power of 22 bytes, beyond what 64 bits hold, and 1M
        // is under the 2 MiB that NTFS needs.
        std::string message;
    } cases[] = {
        {{}, "", 2, "Name a command"},
        {{"explode", PathOf("a.cd")}, "", 2, "Unknown command 'explode'"},
        {{"create", PathOf("a.cd")}, "secret\n", 2, "needs --size"},
        {{"create", PathOf("a.cd"), "--size", "12X"}, "secret\n", 2, "'12X' is not a size"},
        {{"create", PathOf("a.cd"), "--size", "0"}, "secret\n", 2, "size above zero"},
        {{"create", PathOf("a.cd"), "--size", "99999999999T"}, "secret\n", 2, "too large"},
        {{"create", PathOf("a.cd"), "--size", "1M"}, "secret\n", 2, "too small for NTFS; the smallest is 2 MiB"},
        {{"create", PathOf("a.cd"), "--size", "4M", "--password", "secret"}, "", 2, "Unknown option --password"},
        {{"create", PathOf("a.cd"), "--size", "4M"}, "\n", 1, "An empty password"},
        {{"create", PathOf("a.cd"), "--size", "4M"}, "", 1, "No password on standard input"},
        {{"create", PathOf("a.cd"), "--size", "4M"}, std::string(2000, 'p') + "\n", 1, "longer than 1024 bytes"},
        {{"mount", PathOf("a.cd"), "--letter", "7"}, "secret\n", 2, "'7' is not a drive letter"},
        {{"rename", PathOf("a.cd")}, "", 2, "'rename' takes 2 paths"},
        {{"info"}, "", 2, "'info' takes 1 path"},
        {{"settings", PathOf("a.cd"), "--auto-activation", "maybe"}, "", 2, "takes 'on' or 'off'"},
        {{"unmount", PathOf("a.cd"), "--letter", "M"}, "", 2, "--letter belongs to 'mount'"},
        {{"info", PathOf("a.cd"), "--force"}, "", 2, "--force belongs to 'unmount'"},
        {{"rename", PathOf("a.cd"), PathOf("b.cd"), PathOf("c.cd")}, "", 2, "'rename' takes 2 paths"},
        {{"info", "--volume", "Q", PathOf("a.cd")}, "", 2, "takes no path"},
        {{"--tries", "0", "info", PathOf("a.cd")}, "", 2, "--tries"},
        {{"--socket", "/x", "--embedded", "info", PathOf("a.cd")}, "", 2, "exclude each other"},
    };
    for (const Case& entry : cases) {
        // None of the files named exist, so a program that looked at the path before the arguments
        // would give a different message.
        const ProgramResult result = Run(entry.arguments, entry.input);
        EXPECT_EQ(result.exitCode, entry.exitCode) << entry.message << ": " << result.err;
        EXPECT_NE(result.err.find(entry.message), std::string::npos) << result.err;
    }
    // Many of the cases are a create for this path, and none may leave a file behind, not even
    // those refused at the password.
    EXPECT_FALSE(fs::exists(directory_ / "a.cd"));
}

TEST_F(CryptodiskTest, ASizeAboveTheFreeSpaceIsMeantOnlyWithSparse) {
    struct statvfs status {};
    ASSERT_EQ(::statvfs(directory_.c_str(), &status), 0);
    // One GiB more than an unprivileged user can still write here. The margin keeps the size too
    // large even if some space is freed while the test runs.
    const std::uint64_t beyond = std::uint64_t(status.f_bavail) * status.f_frsize + (std::uint64_t(1) << 30);
    const std::string size = std::to_string(beyond);
    const ProgramResult refused = Run({"create", PathOf("big.cd"), "--size", size}, "secret\n");
    // Code 11 stands for too little space. The message must also name --sparse, the option that
    // allows such a size.
    EXPECT_EQ(refused.exitCode, 11) << refused.err;
    EXPECT_NE(refused.err.find("free on the file system at"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--sparse"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(directory_ / "big.cd"));

    const ProgramResult meant = Run({"create", PathOf("big.cd"), "--size", size, "--sparse"}, "secret\n");
    // Even with --sparse a file system may be unable to hold a file of this length; that says
    // nothing about the program, so the test is skipped.
    if (meant.exitCode == 11) GTEST_SKIP() << "this file system holds no sparse file of that size: " << meant.err;
    ASSERT_EQ(meant.exitCode, 0) << meant.err;
    struct stat file {};
    ASSERT_EQ(::stat(PathOf("big.cd").c_str(), &file), 0);
    // The length of the file is exactly the size asked for, although the space behind it does not
    // exist.
    EXPECT_EQ(std::uint64_t(file.st_size), beyond);
    // st_blocks counts 512-byte units, so less than 1 MiB may really be allocated for a container
    // of more than 1 GiB.
    EXPECT_LT(std::uint64_t(file.st_blocks) * 512, std::uint64_t(1) << 20) << "the container stays sparse";
}

TEST_F(CryptodiskTest, WithoutTerminalOrStandardInputNoPasswordIsAsked) {
    // Calls RunProgram directly because Run would add --password-stdin, the very option whose
    // absence is tested. The error has to point the user to it.
    const ProgramResult result = RunProgram(CRYPTODISK_PATH, {"create", PathOf("a.cd"), "--size", "4M"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("--password-stdin"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(directory_ / "a.cd"));
}

TEST_F(CryptodiskTest, HelpAndVersionGoToStandardOutput) {
    struct Case {
        // The client and the daemon are held to the same rules, so each case names its program.
        std::string program;
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {CRYPTODISK_PATH, {"--help"}, "until Ctrl-C or SIGTERM"},
        {CRYPTODISK_PATH, {"help"}, "Exit codes"},
        {CRYPTODISK_PATH, {"help", "mount"}, "Usage: cryptodisk mount"},
        {CRYPTODISK_PATH, {"mount", "--help"}, "--letter"},
        {CRYPTODISK_PATH, {"create", "--help"}, "--sparse"},
        {CRYPTODISK_PATH, {"--socket", "/nowhere", "info", "--help"}, "--volume"},
        {CRYPTODISK_PATH, {"--version"}, "cryptodisk "},
        {CRYPTODISKD_PATH, {"--help"}, "--socket-mode"},
        {CRYPTODISKD_PATH, {"--version"}, "cryptodiskd "},
    };
    for (const Case& entry : cases) {
        // Run is not used, because help and version must work without a state directory or a
        // password. The case with a socket path shows that help is printed without a service to
        // connect to.
        const ProgramResult result = RunProgram(entry.program, entry.arguments);
        EXPECT_EQ(result.exitCode, 0) << entry.expected << ": " << result.err;
        EXPECT_NE(result.out.find(entry.expected), std::string::npos) << result.out;
        // Nothing may go to the error output, so that help can be piped or redirected whole.
        EXPECT_EQ(result.err, "") << entry.expected;
    }
    const ProgramResult mountHelp = RunProgram(CRYPTODISK_PATH, {"help", "mount"});
    // The option is known to belong to create from the table above, so finding it here would mean
    // that help lists options of other commands.
    EXPECT_EQ(mountHelp.out.find("--sparse"), std::string::npos) << "a command's help names only its own options";
    const ProgramResult unknown = RunProgram(CRYPTODISK_PATH, {"help", "explode"});
    // Help for an unknown command is a usage mistake like the command itself, with the same code
    // and message.
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("Unknown command 'explode'"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace tools_test
