// cryptodiskd on a socket in a temporary directory, driven by cryptodisk and
// by raw frames: it acts with each caller's identity, answers malformed
// requests with an error and keeps serving, and guards its socket path.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "encryption/crypto_disk/result_codes.h"
#include "failure_message.h"
#include "frame_channel.h"
#include "older_format_disk.h"
#include "program_runner.h"
#include "reachable_programs.h"
#include "request_codec.h"
#include "unix_socket.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cryptodisk::exitDaemon;
using cryptodisk::exitWrongPassword;

// Serves as the second identity beside root, both as user id and, in the chown calls that name it
// twice, as group id. Two expectations depend on this value without using the constant: the text
// "runs as user 65534" and the directory name "nobody" under the default mount root.
constexpr uid_t nobody = 65534;
namespace crypto_disk_codes = encryption::file_encryption::crypto_disk;

// A macro and not a function, because GTEST_SKIP returns from the function it is written in:
// inside a helper it would leave the helper and the test would run on. The condition is the same
// as the one under which SetUp fills programs_, so a test past this line can pass a user id to
// Client.
#define SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS(why) \
    if (::geteuid() != 0) GTEST_SKIP() << why << " needs root"

// Gives each test a directory, a socket path in it and at most one daemon. Tests normally call
// StartDaemon first, then drive the daemon with Client, or with Exchange where the bytes
// themselves matter.
class CryptodiskdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart, and the test name
        // does so for the tests inside one program.
        directory_ = fs::temp_directory_path() / ("cryptodiskd-test-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a tree left by an earlier run that was cut off may
        // have this very name.
        fs::remove_all(directory_);
        fs::create_directories(directory_ / "run");
        // Modes are set explicitly since the umask filters what create_directories asks for. With
        // 0755 other users can walk down to the socket but cannot replace it; a socket directory
        // that everyone may write to is refused by the daemon, as SocketPathIsGuarded shows.
        fs::permissions(directory_, fs::perms(0755));
        fs::permissions(directory_ / "run", fs::perms(0755));
        socket_ = (directory_ / "run" / "cryptodiskd.sock").string();
        // Only root can switch to another user, so only then are the programs taken from a place
        // checked against `nobody`. Without root programs_ stays empty and the build paths are
        // used.
        if (::geteuid() == 0) programs_.emplace(nobody);
    }
    void TearDown() override {
        // The daemon's handle goes before the tree, because the socket and the state directory the
        // daemon works with are inside it.
        daemon_.reset();
        fs::remove_all(directory_);
    }

    // A directory in which every user may create files.
    fs::path SharedDirectory() {
        // The mode is set after creation since the umask would take write permission away from
        // others. Calling this twice in a test is harmless: an existing directory is kept and gets
        // the same mode again.
        const fs::path open = directory_ / "open";
        fs::create_directories(open);
        fs::permissions(open, fs::perms(0777));
        return open;
    }
    // Falls back to the path compiled into the test when programs_ is empty, that is when the test
    // does not run as root.
    std::string Cryptodisk() const { return programs_ ? programs_->Cryptodisk() : CRYPTODISK_PATH; }
    std::string Cryptodiskd() const { return programs_ ? programs_->Cryptodiskd() : CRYPTODISKD_PATH; }

    // Starts the daemon and waits until its socket answers.
    bool StartDaemon() {
        // The new program is constructed before the assignment destroys the old one. A test that
        // restarts the daemon therefore calls Stop first; otherwise two daemons would meet on one
        // socket. Socket and state directory are the same at every start, so a restart continues
        // with the state of the previous daemon.
        daemon_ = std::make_unique<BackgroundProgram>(
            Cryptodiskd(),
            std::vector<std::string>{"--socket", socket_, "--state-dir", (directory_ / "state").string()});
        // Up to 100 probes with 50 ms between them, about five seconds. A probe is a real
        // connection that closes without sending a frame. Should the daemon exit early, the
        // Running check ends the wait at once instead of using up the attempts.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (cryptodisk::ConnectUnixSocket(socket_).Valid()) return true;
            if (!daemon_->Running()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Runs one command to its end and returns its exit code and both outputs. The input holds one
    // password per line, so a change of password needs two, the current one and then the new one,
    // as in "secret\nnext\n". Without asUser the command keeps the identity of the test.
    ProgramResult Client(std::vector<std::string> arguments, const std::string& input = "",
                         std::optional<uid_t> asUser = std::nullopt) {
        // The common options go in front of the command word, so a caller may begin with further
        // global options: {"--json", "mount", disk} becomes --socket, the path, --password-stdin,
        // --json, mount, disk.
        arguments.insert(arguments.begin(), {"--socket", socket_, "--password-stdin"});
        return RunProgram(Cryptodisk(), arguments, {input, asUser});
    }
    // Sends raw bytes and returns what the daemon answers before it closes.
    std::string Exchange(const std::string& bytes) {
        // Closing just the sending side tells the daemon that no more bytes will come while the
        // answer can still be read. Without it a frame shorter than its announced length would
        // look like one still under way. MSG_NOSIGNAL turns a send to a closed connection into an
        // error instead of a SIGPIPE that would end the test program.
        cryptodisk::UniqueFd socket = cryptodisk::ConnectUnixSocket(socket_);
        if (!socket.Valid()) return "(no connection)";
        ::send(socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(socket.Get(), SHUT_WR);
        std::string answer;
        char buffer[512];
        // An answer may arrive in pieces, so reading goes on until recv gives 0 at the daemon's
        // close, or a negative value on an error. The call thus returns only once the daemon has
        // let go of the connection.
        for (ssize_t read; (read = ::recv(socket.Get(), buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, std::size_t(read));
        return answer;
    }

    // Holds a value only when the test runs as root; Cryptodisk and Cryptodiskd choose their path
    // by it.
    std::optional<ReachablePrograms> programs_;
    fs::path directory_;
    std::string socket_;
    // Null until StartDaemon has run. Tests assert that call before they use the pointer, which
    // keeps a failed start from becoming a null access.
    std::unique_ptr<BackgroundProgram> daemon_;
};

// Reads a text file whole (the output of a background program).
std::string WholeFile(const fs::path& path) {
    // The file is opened anew at each call, so a polling loop sees what the background program has
    // written since. A file that does not exist yet reads as empty text, which the loops treat as
    // not ready.
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A frame header: the body length, little-endian.
std::string Frame(const std::string& body) {
    // Each cast to char keeps the low eight bits of its shifted value. The seven bytes of
    // "garbage" get the header 07 00 00 00; a body of 300 bytes, 0x12c, would get 2c 01 00 00.
    const std::uint32_t size = std::uint32_t(body.size());
    return std::string{char(size), char(size >> 8), char(size >> 16), char(size >> 24)} + body;
}

// Walks through one life of the daemon and pins the exit codes a script sees: 0 for success, 5 for
// a container that does not exist, 9 when no daemon can be reached.
TEST_F(CryptodiskdTest, ServesTheCommandLineAndStopsCleanly) {
    ASSERT_TRUE(StartDaemon());
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link to a socket would not pass as one.
    ASSERT_EQ(::lstat(socket_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // On Linux connecting to a socket file takes write permission on it, so mode 0666 is what lets
    // every user reach the daemon. What a caller may then do is decided by its identity.
    EXPECT_EQ(status.st_mode & 0777, 0666u);

    const std::string disk = (directory_ / "vault.cd").string();
    const ProgramResult created = Client({"create", disk, "--size", "4M"}, "secret\n");
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const ProgramResult info = Client({"info", disk});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("is a crypto disk"), std::string::npos);
    const ProgramResult missing = Client({"info", (directory_ / "missing.cd").string()});
    EXPECT_EQ(missing.exitCode, 5);

    // Stop returns the daemon's exit code; 0 shows an orderly end, after which the socket file has
    // to be gone. The next client then fails on the missing socket and not on a refused request.
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_FALSE(fs::exists(socket_)) << "the daemon removes its socket";
    const ProgramResult unreachable = Client({"info", disk});
    EXPECT_EQ(unreachable.exitCode, 9);
    EXPECT_NE(unreachable.err.find("Cannot reach the crypto disk daemon at " + socket_), std::string::npos);
}

TEST_F(CryptodiskdTest, ConcurrentMountsWithoutALetterGetALetterAndAMountPointEach) {
    ASSERT_TRUE(StartDaemon());
    // The disks and mount points are made one after another before the threads start, so the
    // mounts are the only requests that compete.
    constexpr int disks = 6;
    std::vector<std::string> paths;
    std::vector<fs::path> mountPoints;
    for (int index = 0; index < disks; ++index) {
        paths.push_back((directory_ / ("disk-" + std::to_string(index) + ".cd")).string());
        mountPoints.push_back(directory_ / ("files-" + std::to_string(index)));
        fs::create_directory(mountPoints.back());
        ASSERT_EQ(Client({"create", paths.back(), "--size", "4M"}, "secret\n").exitCode, 0);
    }
    // Sized before the threads start: each thread writes the element of its own index, which needs
    // no lock as long as the vector does not grow. The results are read after all joins.
    std::vector<ProgramResult> mounted(disks);
    std::vector<std::thread> threads;
    for (int index = 0; index < disks; ++index)
        threads.emplace_back([&, index] {
            mounted[index] = Client(
                {"--json", "mount", paths[index], "--format", "--mountpoint", mountPoints[index].string()}, "secret\n");
        });
    for (std::thread& thread : threads) thread.join();
    // Exit code 8 says that mounting is not available here. It holds for the whole machine and not
    // for one disk, so the first result stands for the rest.
    if (mounted[0].exitCode == 8) GTEST_SKIP() << "mounting is not available: " << mounted[0].err;
    // A set drops repeated letters, so its size equals the number of disks only if no two replies
    // name the same one. With six disks, two that shared a letter would leave five entries.
    std::set<std::string> letters;
    for (int index = 0; index < disks; ++index) {
        ASSERT_EQ(mounted[index].exitCode, 0) << mounted[index].out << mounted[index].err;
        const nlohmann::json reply = nlohmann::json::parse(mounted[index].out);
        EXPECT_EQ(reply.value("root", ""), mountPoints[index].string()) << "its own mount point";
        letters.insert(reply.value("letter", ""));
    }
    EXPECT_EQ(letters.size(), std::size_t(disks)) << "a letter each";
    for (const std::string& path : paths) EXPECT_EQ(Client({"unmount", path}).exitCode, 0);
}

TEST_F(CryptodiskdTest, ActsWithTheCallersIdentityNotItsOwn) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("switching identities");
    // With mode 0700 the directory is open to root alone. A daemon that runs as root could write
    // there, so a container appearing in it for `nobody` would mean that the daemon used its own
    // rights.
    const fs::path rootOnly = directory_ / "root-only";
    fs::create_directories(rootOnly);
    fs::permissions(rootOnly, fs::perms(0700));
    const fs::path open = SharedDirectory();
    ASSERT_TRUE(StartDaemon());

    const ProgramResult refused = Client({"create", (rootOnly / "x.cd").string(), "--size", "4M"}, "secret\n", nobody);
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_FALSE(fs::exists(rootOnly / "x.cd")) << "nobody may not create files in a root-only directory";

    // The same request succeeds where `nobody` may write, which shows that the refusal above came
    // from the directory and not from the user or the command.
    const ProgramResult own = Client({"create", (open / "mine.cd").string(), "--size", "4M"}, "secret\n", nobody);
    ASSERT_EQ(own.exitCode, 0) << own.err;
    struct stat status {};
    ASSERT_EQ(::stat((open / "mine.cd").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody) << "the container belongs to the caller, not to the daemon";

    // Root repeats the request that was refused to `nobody`, with the same path. Its success rules
    // out the path as the cause, and the owner of the file shows that the identity is taken anew
    // for each caller.
    const ProgramResult asRoot = Client({"create", (rootOnly / "x.cd").string(), "--size", "4M"}, "secret\n");
    EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;
    ASSERT_EQ(::stat((rootOnly / "x.cd").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(CryptodiskdTest, WrongPasswordOfAnotherUserIsCountedAsWrong) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("switching identities");
    const fs::path open = SharedDirectory();
    ASSERT_TRUE(StartDaemon());
    const std::string disk = (open / "theirs.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n", nobody).exitCode, 0);
    // `nobody` owns the container, so the password is the one thing wrong with this request. Any
    // other error on the way, such as failing to store the attempt, would give an exit code other
    // than 3.
    const ProgramResult wrong = Client({"mount", disk, "--letter", "W"}, "wrong\n", nobody);
    if (wrong.exitCode == 8) GTEST_SKIP() << "mounting is not built yet: " << wrong.err;
    EXPECT_EQ(wrong.exitCode, 3) << "the record of the attempt is saved although the caller may not write "
                                    "the daemon's state: "
                                 << wrong.err;
    EXPECT_NE(wrong.err.find("Wrong password for " + disk), std::string::npos) << wrong.err;
}

// The daemon keeps the disks it has met: a refused password must leave one
// as usable as a disk it has not met yet.
TEST_F(CryptodiskdTest, EveryRequestWorksOnADiskAfterAWrongPassword) {
    ASSERT_TRUE(StartDaemon());
    // A request that is refused for its password. `name` goes into the trace text and the
    // directory name, `command` to the command line; `input` has two lines for passwd, the current
    // and the new password, and one for delete.
    struct Refusal {
        const char* name;
        const char* command;
        std::string input;
    };
    // A request made after the refusal, with the result it must have. Its outcome has to be the
    // same as on a disk whose password was never refused.
    struct FollowUp {
        const char* name;
        // A function and not a finished list, because each combination has its own disk and
        // directory, which are known only inside the loop.
        std::function<std::vector<std::string>(const std::string& disk, const fs::path& home)> arguments;
        std::string input;
        int exitCode;
        std::string output;
    };
    // Two refusals times eight follow-ups make 16 combinations. Each gets a new container, since
    // several follow-ups change it: rename moves it, passwd re-keys it and delete removes it.
    const Refusal refusals[] = {{"passwd", "passwd", "guess\nnext\n"}, {"delete", "delete", "guess\n"}};
    const FollowUp followUps[] = {
        {"settings", [](auto& disk, auto&) { return std::vector<std::string>{"settings", disk}; }, "", 0,
         "automatic activation"},
        {"settings change",
         [](auto& disk, auto&) { return std::vector<std::string>{"settings", disk, "--auto-activation", "on"}; }, "",
         0, ""},
        {"info", [](auto& disk, auto&) { return std::vector<std::string>{"info", disk}; }, "", 0,
         "is a crypto disk"},
        {"rename",
         [](auto& disk, auto& home) { return std::vector<std::string>{"rename", disk, (home / "moved.cd").string()}; },
         "", 0, "Renamed"},
        {"passwd", [](auto& disk, auto&) { return std::vector<std::string>{"passwd", disk}; }, "secret\nnext\n", 0,
         ""},
        {"second wrong passwd", [](auto& disk, auto&) { return std::vector<std::string>{"passwd", disk}; },
         "guess\nnext\n", exitWrongPassword, ""},
        {"delete", [](auto& disk, auto&) { return std::vector<std::string>{"delete", disk}; }, "secret\n", 0, ""},
        {"mount",
         [](auto& disk, auto& home) {
             return std::vector<std::string>{"mount", disk, "--mountpoint", (home / "files").string()};
         },
         "secret\n", 0, ""},
    };
    for (const Refusal& refusal : refusals) {
        for (const FollowUp& followUp : followUps) {
            SCOPED_TRACE(std::string("after a wrong ") + refusal.name + ": " + followUp.name);
            // The two names make the directory unique, for example "passwd then settings change".
            // The spaces also travel through the command line and the daemon as part of every
            // path.
            const fs::path home = directory_ / (std::string(refusal.name) + " then " + followUp.name);
            // Creates the home directory and, inside it, the empty directory that the mount
            // follow-up uses as its mount point.
            fs::create_directories(home / "files");
            const std::string disk = (home / "vault.cd").string();
            ASSERT_EQ(Client({"create", disk, "--size", "8M"}, "secret\n").exitCode, 0);
            // The wrong password goes to the same running daemon that created the disk and serves
            // the follow-up. This step has to be refused with the code for a wrong password, or
            // the follow-up would test nothing.
            ASSERT_EQ(Client({refusal.command, disk}, refusal.input).exitCode, exitWrongPassword);

            const ProgramResult result = Client(followUp.arguments(disk, home), followUp.input);
            if (result.exitCode == cryptodisk::exitNotAvailable) continue;  // mounting is not built
            EXPECT_EQ(result.exitCode, followUp.exitCode) << result.err;
            EXPECT_NE(result.out.find(followUp.output), std::string::npos) << result.out;
            // `name` is a plain character pointer, so it is compared through std::string; ==
            // between two pointers would compare addresses. The volume is unmounted here because
            // the daemon goes on serving the remaining combinations.
            if (followUp.name == std::string("mount") && result.exitCode == 0) {
                EXPECT_EQ(Client({"unmount", disk}).exitCode, 0);
            }
        }
    }
}

TEST_F(CryptodiskdTest, OnlyTheUserWhoMountedAVolumeUnmountsIt) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("switching identities");
    // A third identity, different from root and from the `nobody` that mounts. Root would not do
    // here, since root may unmount the volumes of others.
    constexpr uid_t otherUser = 65533;
    const fs::path open = SharedDirectory();
    // Gives the container a second name through a directory link. Both names lead to one file, so
    // a refusal that compared only the spelling of the path would miss one of them.
    fs::create_directory_symlink(open, directory_ / "link");
    ASSERT_TRUE(StartDaemon());
    const std::string disk = (open / "theirs.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n", nobody).exitCode, 0);
    const ProgramResult mounted = Client({"mount", disk, "--letter", "V"}, "secret\n", nobody);
    if (mounted.exitCode == 8) GTEST_SKIP() << "mounting is not built yet: " << mounted.err;
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;

    // --force is passed as well: it does not replace ownership. Each spelling must end with 7, the
    // code for a denied request, and not with a not-found code that would hide which check
    // answered.
    for (const std::string& spelling : {disk, (directory_ / "link" / "theirs.cd").string()}) {
        const ProgramResult refused = Client({"unmount", spelling, "--force"}, "", otherUser);
        EXPECT_EQ(refused.exitCode, 7) << spelling << ": " << refused.err;
    }
    // The refusals alone do not prove that nothing happened, so the volume is looked up by its
    // letter before its owner unmounts it.
    EXPECT_EQ(Client({"info", "--volume", "V"}).exitCode, 0) << "the volume is still mounted";
    const ProgramResult unmounted = Client({"unmount", disk}, "", nobody);
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err;
}

// Whether the process holds `file` open.
bool HoldsOpen(pid_t process, const fs::path& file) {
    // The entries of /proc/PID/fd are symbolic links to the opened files with their resolved
    // paths, so `file` has to be given in canonical form or nothing matches. A process that has
    // ended yields an empty listing, and a descriptor closed during the walk reads as an empty
    // path; neither counts as a match.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", error))
        if (fs::read_symlink(entry.path(), error) == file) return true;
    return false;
}

// A caller mounts its own disk through a link and points the link at another
// user's mounted disk while its mount runs (as soon as the daemon has opened
// the caller's container). The volume is owned by what the mount opened: the
// caller cannot touch the other user's volume, and that user keeps its own.
TEST_F(CryptodiskdTest, OwnerIsTheOpenedContainerNotASwappedLink) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("switching identities");
    // Three identities take part: `nobody` mounts through the link, this user owns the other disk,
    // and root runs the daemon and the test.
    constexpr uid_t victim = 65533;
    const fs::path open = SharedDirectory();
    const fs::path own = open / "own.cd", theirs = open / "theirs.cd", link = open / "link.cd";
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(Client({"create", own.string(), "--size", "4M"}, "mine\n", nobody).exitCode, 0);
    ASSERT_EQ(Client({"create", theirs.string(), "--size", "4M"}, "theirs\n", victim).exitCode, 0);
    // Creating the containers made the daemon work with both files. After the restart an open
    // descriptor on `own` can only come from the mount started below, which is what HoldsOpen
    // waits for.
    ASSERT_EQ(daemon_->Stop(), 0);
    ASSERT_TRUE(StartDaemon()) << "a fresh daemon holds neither container open";
    const ProgramResult victimMount = Client({"mount", theirs.string(), "--letter", "T"}, "theirs\n", victim);
    if (victimMount.exitCode == 8) GTEST_SKIP() << "mounting is not built yet: " << victimMount.err;
    ASSERT_EQ(victimMount.exitCode, 0) << victimMount.err;
    fs::create_symlink(own, link);

    // Filled by the thread and empty until then; it is read only after the join.
    std::optional<ProgramResult> attackerMount;
    std::thread mounting([&] { attackerMount = Client({"mount", link.string(), "--letter", "A"}, "mine\n", nobody); });
    // Bounds the wait, so a mount that fails before it opens the container cannot hang the test.
    // Once the time is up the link is exchanged all the same, and the assertion on the mount's
    // exit code reports what went wrong.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!HoldsOpen(daemon_->Pid(), fs::canonical(own)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // A new link is made beside the old one and renamed over it. The rename replaces the name in
    // one step, so the daemon finds either the old or the new target under link.cd and at no
    // moment a missing file.
    fs::create_symlink(theirs, open / "new-link.cd");
    fs::rename(open / "new-link.cd", link);
    mounting.join();
    ASSERT_EQ(attackerMount->exitCode, 0) << attackerMount->err;

    // Both names lead to the other user's container by now, the second through the exchanged link,
    // so both requests must be denied with code 7.
    EXPECT_EQ(Client({"unmount", theirs.string(), "--force"}, "", nobody).exitCode, 7);
    EXPECT_EQ(Client({"unmount", link.string(), "--force"}, "", nobody).exitCode, 7);
    EXPECT_EQ(Client({"info", "--volume", "T"}).exitCode, 0) << "the other user's volume stays mounted";
    const ProgramResult victimUnmount = Client({"unmount", theirs.string()}, "", victim);
    EXPECT_EQ(victimUnmount.exitCode, 0) << "its owner keeps it: " << victimUnmount.err;
    // The module knows the caller's volume by the spelling it was mounted with.
    fs::create_symlink(own, open / "new-link.cd");
    // Points the link back at the caller's own container, so that the spelling and the file behind
    // it agree again for the last unmount.
    fs::rename(open / "new-link.cd", link);
    const ProgramResult ownUnmount = Client({"unmount", link.string()}, "", nobody);
    EXPECT_EQ(ownUnmount.exitCode, 0) << "the caller owns what it opened: " << ownUnmount.err;
}

// A caller asks again and again to unmount its own volume while another of
// its processes keeps exchanging the directory on the way to it with a link
// to a directory of another user's mounted disk of the same name. The check
// and the unmount each see one of the two at random, so a daemon that walked
// the path twice would, in about one request of four, check the caller's own
// disk and unmount the other user's.
TEST_F(CryptodiskdTest, UnmountReachesTheCheckedDirectory) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("switching identities");
    constexpr uid_t victim = 65533;
    const fs::path open = SharedDirectory();
    // `own` starts as a real directory with the caller's disk and `swap` as a link to `theirs`.
    // After one exchange the names have changed places, and own/disk.cd leads to the other user's
    // disk. Both disks are called disk.cd so that the path stays valid in either state.
    const fs::path attacker = open / "attacker", own = attacker / "own", swap = attacker / "swap";
    const fs::path theirs = open / "theirs";
    for (const fs::path& directory : {attacker, own, theirs}) {
        fs::create_directory(directory);
        // The directories are created by root and handed over, since create then runs as each user
        // in turn and needs write permission there.
        ASSERT_EQ(::chown(directory.c_str(), directory == theirs ? victim : nobody, 0), 0);
    }
    fs::create_directory_symlink(theirs, swap);
    const std::string ownDisk = (own / "disk.cd").string(), theirDisk = (theirs / "disk.cd").string();
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(Client({"create", ownDisk, "--size", "4M"}, "mine\n", nobody).exitCode, 0);
    ASSERT_EQ(Client({"create", theirDisk, "--size", "4M"}, "theirs\n", victim).exitCode, 0);
    const ProgramResult victimMount = Client({"mount", theirDisk, "--letter", "T"}, "theirs\n", victim);
    if (victimMount.exitCode == 8) GTEST_SKIP() << "mounting is not built yet: " << victimMount.err;
    ASSERT_EQ(victimMount.exitCode, 0) << victimMount.err;

    // RENAME_EXCHANGE swaps the two names in one step, so `own` exists at every moment and a path
    // walk finds one directory or the other. An unlink followed by a rename would leave gaps in
    // which requests fail as not found.
    const auto exchange = [&] {
        return ::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0;
    };
    // With the chance of one in four named above, a daemon that walked the path twice would get
    // through all 24 rounds unnoticed with a probability of 0.75 to the power of 24, about 0.001.
    for (int round = 0; round < 24; ++round) {
        // An odd number of exchanges in the previous round leaves the link under the name `own`.
        // It is put back first, because the mount has to open the caller's disk.
        if (fs::is_symlink(own)) {
            ASSERT_TRUE(exchange());
        }
        const ProgramResult mounted = Client({"mount", ownDisk, "--letter", "A"}, "mine\n", nobody);
        ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
        // Written by the test and read by the swapping thread, hence atomic: with a plain bool
        // that would be a data race and the loop might not see the change.
        std::atomic<bool> stop{false};
        std::thread swapping([&] {
            while (!stop) exchange();
        });
        // The exit code is left unchecked because both outcomes are right: the request succeeds
        // when it meets the caller's disk and is denied when it meets the other one.
        Client({"unmount", ownDisk, "--force"}, "", nobody);
        // The thread is stopped and joined before the next assertion. A failed ASSERT returns from
        // the test, and destroying a thread that can still be joined would terminate the whole
        // program.
        stop = true;
        swapping.join();
        ASSERT_EQ(Client({"info", "--volume", "T"}).exitCode, 0) << "round " << round << ": the other user's volume "
                                                                 << "was unmounted through a swapped directory";
        if (fs::is_symlink(own)) {
            ASSERT_TRUE(exchange());
        }
        // Cleans up when the request in the race was denied, which leaves letter A taken. When
        // that request succeeded nothing is mounted any more, so this result is not checked
        // either.
        Client({"unmount", ownDisk, "--force"}, "", nobody);
    }
    EXPECT_EQ(Client({"unmount", theirDisk}, "", victim).exitCode, 0);
}

// The daemon and an embedded command line are two processes: whichever mounts
// a container first holds it against the other.
TEST_F(CryptodiskdTest, DaemonMountRefusedToEmbedded) {
    ASSERT_TRUE(StartDaemon());
    const std::string disk = (directory_ / "vault.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n").exitCode, 0);
    const ProgramResult mounted = Client({"mount", disk, "--letter", "V"}, "secret\n");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    // Runs the command line without the daemon's socket and with a state directory of its own. The
    // two processes share no state through it, so the refusal has to come from the container
    // itself.
    const auto embedded = [&](std::vector<std::string> arguments, const std::string& input) {
        arguments.insert(arguments.begin(), {"--state-dir", (directory_ / "embedded").string(), "--password-stdin"});
        return RunProgram(CRYPTODISK_PATH, arguments, {input, std::nullopt});
    };
    // Both a second mount and a delete must meet the hold of the daemon and end with 12, the code
    // for a container in use. The password is right, so it cannot be the reason for the refusal.
    for (const auto& arguments :
         {std::vector<std::string>{"mount", disk, "--letter", "W"}, std::vector<std::string>{"delete", disk}}) {
        const ProgramResult refused = embedded(arguments, "secret\n");
        EXPECT_EQ(refused.exitCode, 12) << arguments[0] << ": " << refused.err;
        EXPECT_NE(refused.err.find(disk + " is in use by another process"), std::string::npos) << refused.err;
    }
    EXPECT_TRUE(fs::exists(disk));
    ASSERT_EQ(Client({"unmount", disk}).exitCode, 0);
    // The very request that was refused above now succeeds, which ties the refusal to the daemon's
    // mount and to nothing else about the container.
    EXPECT_EQ(embedded({"delete", disk}, "secret\n").exitCode, 0) << "free once the daemon let it go";
}

// The daemon and an embedded command line that mount one container at the
// same moment: exactly one of them mounts it, the other is told it is in use.
TEST_F(CryptodiskdTest, DaemonAndEmbeddedMountRaceOneWins) {
    ASSERT_TRUE(StartDaemon());
    const std::string disk = (directory_ / "vault.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n").exitCode, 0);
    // The foreground command keeps running when it wins, so its output goes to a file that can be
    // read meanwhile.
    const fs::path output = directory_ / "foreground.out";
    // Starts without waiting, and the daemon's mount follows at once, so either side may reach the
    // container first. The test accepts both results and checks the loser's message in each.
    BackgroundProgram foreground(CRYPTODISK_PATH,
                                 {"--embedded", "--state-dir", (directory_ / "embedded").string(), "--password-stdin",
                                  "mount", disk, "--letter", "W"},
                                 "secret\n", output.string());
    const ProgramResult daemonMount = Client({"mount", disk, "--letter", "V"}, "secret\n");
    const auto text = [&] { return WholeFile(output); };
    // Two things end the wait: the command has exited, which means it lost, or it has printed
    // "stays mounted", which means it won. 400 rounds of 50 ms bound it at about 20 seconds.
    for (int attempt = 0; attempt < 400 && foreground.Running() && text().find("stays mounted") == std::string::npos;
         ++attempt)
        std::this_thread::sleep_for(50ms);
    const bool daemonWon = daemonMount.exitCode == 0;
    // The two values must differ. If both were true, both would hold the container; if both were
    // false, neither would.
    ASSERT_NE(daemonWon, foreground.Running()) << "exactly one wins: " << daemonMount.err << " / " << text();
    if (daemonWon) {
        // The command has ended by itself here, and Stop hands over the exit code it ended with.
        // In the other branch Stop ends a mount that is being served, and the code must be 0.
        EXPECT_EQ(foreground.Stop(), 12) << text();
        EXPECT_NE(text().find(disk + " is in use by another process"), std::string::npos) << text();
        EXPECT_EQ(Client({"unmount", disk}).exitCode, 0);
    } else {
        EXPECT_EQ(daemonMount.exitCode, 12) << daemonMount.err;
        EXPECT_NE(daemonMount.err.find(disk + " is in use by another process"), std::string::npos) << daemonMount.err;
        EXPECT_EQ(foreground.Stop(), 0) << text();
    }
}

// The daemon tells a caller only what it could learn itself: another user's
// container that the caller may not read stays closed, also through the
// letter of its volume, and one it may only read cannot be changed.
TEST_F(CryptodiskdTest, CallersLearnOnlyAboutContainersTheyCanOpen) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("switching identities");
    const fs::path open = SharedDirectory();
    const std::string secret = (open / "secret.cd").string(), readable = (open / "readable.cd").string();
    ASSERT_TRUE(StartDaemon());
    for (const std::string& disk : {secret, readable})
        ASSERT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n").exitCode, 0);
    // Root created both files, so for `nobody` the last digit of the mode counts: 0 in 0600 allows
    // nothing and 4 in 0644 allows reading only.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    const ProgramResult mounted = Client({"mount", secret, "--letter", "Q"}, "secret\n");
    if (mounted.exitCode == 8) GTEST_SKIP() << "mounting is not built yet: " << mounted.err;
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;

    // The first three rows ask about the closed container, one of them by letter alone, and must
    // be denied. The last three use the readable one: looking is allowed, changing a setting is
    // not.
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {{"info", secret}, 7},   {{"settings", secret}, 7},   {{"info", "--volume", "Q"}, 7},
        {{"info", readable}, 0}, {{"settings", readable}, 0}, {{"settings", readable, "--auto-activation", "on"}, 7},
    };
    for (const Case& entry : cases) {
        const ProgramResult result = Client(entry.arguments, "", nobody);
        EXPECT_EQ(result.exitCode, entry.exitCode)
            << entry.arguments[0] << " " << entry.arguments[1] << ": " << result.out << result.err;
        if (entry.exitCode != 0) {
            // A denied answer must not give the path away either. This matters most for the
            // request by letter, where the caller did not supply the path.
            EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
        }
    }
    // The same question asked by root is answered with the path, so its absence from the answers
    // above is due to the caller and not to an output that does not contain it.
    const ProgramResult asRoot = Client({"info", "--volume", "Q"});
    EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;
    EXPECT_NE(asRoot.out.find(secret), std::string::npos) << asRoot.out;
}

TEST_F(CryptodiskdTest, FormatShowsProgressAndWhereTheFilesAre) {
    ASSERT_TRUE(StartDaemon());
    const std::string disk = (directory_ / "vault.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "64M"}, "secret\n").exitCode, 0);
    const ProgramResult mounted = Client({"mount", disk, "--letter", "F"}, "secret\n");
    if (mounted.exitCode == 8) GTEST_SKIP() << "mounting is not built yet: " << mounted.err;
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    // Formatting is tested on a block device, and not every machine offers one for the volume. The
    // volume is unmounted before the skip, because GTEST_SKIP returns at once.
    if (Client({"info", "--volume", "F"}).out.find("block device:") == std::string::npos) {
        Client({"unmount", disk});
        GTEST_SKIP() << "the warden exposes volumes without a block device on this machine";
    }
    const ProgramResult formatted = Client({"format", disk});
    if (formatted.exitCode == 8) GTEST_SKIP() << "formatting is not built yet: " << formatted.err;
    EXPECT_EQ(formatted.exitCode, 0) << formatted.err;
    // Progress goes to the error output and the result to the standard output, so a script that
    // reads the latter does not meet percentages. The last step has to arrive too, hence the
    // search for 100%.
    EXPECT_NE(formatted.err.find("Formatting: 100%"), std::string::npos)
        << "progress reaches the caller: " << formatted.err;
    EXPECT_NE(formatted.out.find("its files are in /"), std::string::npos) << formatted.out;
    EXPECT_EQ(Client({"unmount", disk}).exitCode, 0);
}

TEST_F(CryptodiskdTest, StoppingTheDaemonUnmountsWhatItMounted) {
    ASSERT_TRUE(StartDaemon());
    const std::string disk = (directory_ / "vault.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n").exitCode, 0);
    const ProgramResult mounted = Client({"mount", disk, "--letter", "U"}, "secret\n");
    if (mounted.exitCode == 8) GTEST_SKIP() << "mounting is not built yet: " << mounted.err;
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    EXPECT_EQ(daemon_->Stop(), 0);
    // The second daemon uses the same state directory and socket, so anything the first left
    // recorded about the volume would show up in it.
    ASSERT_TRUE(StartDaemon());
    EXPECT_EQ(Client({"info", "--volume", "U"}).exitCode, 5) << "no volume is left behind";
    // Both the container and the letter have to be free: a hold that outlived the first daemon
    // would make this mount fail.
    const ProgramResult again = Client({"mount", disk, "--letter", "U"}, "secret\n");
    EXPECT_EQ(again.exitCode, 0) << "the container is free again: " << again.err;
}

TEST_F(CryptodiskdTest, CallersAreServedConcurrently) {
    ASSERT_TRUE(StartDaemon());
    constexpr int callers = 8;
    // Has its full size before the threads start, so each caller writes its own element without a
    // lock.
    std::vector<ProgramResult> results(callers);
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            const std::string disk = (directory_ / ("disk" + std::to_string(caller) + ".cd")).string();
            results[caller] = Client({"create", disk, "--size", "4M"}, "secret\n");
            // The result of create is replaced only when it succeeded. A failed create therefore
            // stays in the vector, and its message is what the check below prints.
            if (results[caller].exitCode == 0) results[caller] = Client({"info", disk});
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int caller = 0; caller < callers; ++caller) {
        EXPECT_EQ(results[caller].exitCode, 0) << caller << ": " << results[caller].err;
        // The disk names differ in their number, so an answer sent to the wrong caller would carry
        // the wrong name. Caller 3 has to find "disk3.cd is a crypto disk".
        EXPECT_NE(results[caller].out.find("disk" + std::to_string(caller) + ".cd is a crypto disk"), std::string::npos)
            << "each caller gets the answer to its own request: " << results[caller].out;
    }
}

// Many requests of every kind on one disk at once, from two users: most are
// refused at once since the disk runs one operation at a time, and none may
// take the outcome of another's operation. Every client is answered in time
// (none killed, none told that the daemon failed it), and none with an
// outcome that its own request cannot have: a wrong password never mounts or
// re-keys, and the right one is never called wrong.
TEST_F(CryptodiskdTest, ConcurrentRequestsOnOneDiskEachGetTheirOwnOutcome) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("requests of two users");
    const fs::path open = SharedDirectory();
    ASSERT_TRUE(StartDaemon());
    const std::string disk = (open / "shared.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n", nobody).exitCode, 0);
    ASSERT_EQ(::chmod(disk.c_str(), 0666), 0) << "both users may open it";

    constexpr int killed = -1;
    // One sort of request, with the exit codes it can never have. Which request gets the disk
    // depends on timing, so a list of expected codes cannot be given; a busy disk is a valid
    // answer, while a mount that succeeds with a wrong password is not.
    struct Kind {
        std::vector<std::string> arguments;
        std::string input;
        std::set<int> impossibleExitCodes;
    };
    const Kind kinds[] = {
        {{"mount", disk, "--letter", "M"}, "secret\n", {killed, exitDaemon, exitWrongPassword}},
        {{"mount", disk, "--letter", "M"}, "wrong\n", {killed, exitDaemon, 0}},
        {{"unmount", disk}, "", {killed, exitDaemon}},
        {{"passwd", disk}, "wrong\nother\n", {killed, exitDaemon, 0}},
        {{"info", disk}, "", {killed, exitDaemon}},
        {{"settings", disk}, "", {killed, exitDaemon}},
    };
    // Fifty requests go round the six kinds, so the first two kinds get nine each and the others
    // eight. User and kind are tied: six is even, so even indexes take kinds 0, 2 and 4 as root
    // and odd ones kinds 1, 3 and 5 as `nobody`. An odd number of kinds would mix them.
    constexpr int requests = 50;
    std::vector<ProgramResult> results(requests);
    std::vector<std::thread> threads;
    for (int index = 0; index < requests; ++index) {
        threads.emplace_back([&, index] {
            const Kind& kind = kinds[index % std::size(kinds)];
            std::vector<std::string> arguments = kind.arguments;
            // The same options as in Client, written out because this test gives each request a
            // time limit of 120 seconds, which Client has no parameter for.
            arguments.insert(arguments.begin(), {"--socket", socket_, "--password-stdin"});
            results[index] = RunProgram(
                Cryptodisk(), arguments,
                {kind.input, index % 2 ? std::optional<uid_t>(nobody) : std::nullopt, std::chrono::seconds(120)});
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int index = 0; index < requests; ++index) {
        const Kind& kind = kinds[index % std::size(kinds)];
        EXPECT_FALSE(kind.impossibleExitCodes.count(results[index].exitCode))
            << "request " << index << " (" << kind.arguments[0] << " with input " << kind.input.substr(0, 5)
            << ") exited with " << results[index].exitCode << ": " << results[index].err;
    }
    // Single requests may have been refused, but the daemon has to outlive all of them.
    EXPECT_TRUE(daemon_->Running());
}

// The daemon's answer to a cancel-convert of `path` sent by `user` (from a
// child process that takes that identity); nullopt when none came.
std::optional<zel::result_t> CancelConversionAs(const std::string& socket, uid_t user, const std::string& path) {
    // Carries the result from the child back to the parent as raw bytes. That works because both
    // are the same program with the same type.
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC)) return std::nullopt;
    // A child is used because giving up root cannot be undone: setuid called by root changes all
    // user ids of the process, and the test still needs root afterwards.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        // The order matters. Setting the groups and the group id takes privileges that setuid
        // gives up, so setuid comes last. _exit ends the child without running the exit handlers
        // and destructors it inherited from the test program.
        if (::setgroups(0, nullptr) || ::setgid(user) || ::setuid(user)) ::_exit(2);
        cryptodisk::Request cancel;
        cancel.command = cryptodisk::Command::CancelConvert;
        cancel.path = path;
        // Connected after the change of identity, so the daemon sees a connection made by `user`.
        cryptodisk::FrameChannel channel(cryptodisk::ConnectUnixSocket(socket));
        cryptodisk::SecureBytes frame;
        cryptodisk::Reply reply;
        // The conditions are checked from left to right: no answer is awaited if sending failed,
        // and nothing is decoded unless a whole frame came. Any failure ends the child before it
        // writes to the pipe.
        if (!channel.Send(cryptodisk::EncodeRequest(cancel)) ||
            channel.Receive(frame) != cryptodisk::ReceiveStatus::Frame || !cryptodisk::DecodeReply(frame, reply))
            ::_exit(3);
        (void)!::write(answer[1], &reply.result, sizeof reply.result);
        ::_exit(0);
    }
    ::close(answer[1]);
    zel::result_t result = zel::sOk;
    // A child that failed has written nothing, and the parent has closed its own writing end, so
    // the read returns 0 instead of waiting. The initial value of `result` is then not passed on.
    const bool answered = ::read(answer[0], &result, sizeof result) == sizeof result;
    ::close(answer[0]);
    // Waiting for the child removes its process entry; the status is not needed since the pipe
    // already tells whether an answer came.
    int status = 0;
    ::waitpid(child, &status, 0);
    return answered ? std::optional(result) : std::nullopt;
}

// Another user cannot stop a user's conversion, whatever the path; the user
// who started it can, and the command line that waits for it is told.
TEST_F(CryptodiskdTest, OnlyTheUserWhoStartedAConversionCancelsIt) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("switching identities");
    constexpr uid_t otherUser = 65533;
    const fs::path open = SharedDirectory();
    const std::string disk = (open / "old.img").string();
    // The size is 256 shifted left by 20, that is 256 MiB. The conversion has to last long enough
    // for four cancel requests to reach it; should it finish earlier, the test is skipped below.
    WriteOlderFormatDisk(disk, "secret", std::size_t(256) << 20);
    ASSERT_EQ(::chown(disk.c_str(), nobody, nobody), 0);
    fs::create_directory_symlink(open, directory_ / "link");
    ASSERT_TRUE(StartDaemon());
    // Shows the answer when nothing is being converted. It differs from the denial expected below,
    // so the two cases cannot be mistaken for each other.
    EXPECT_EQ(CancelConversionAs(socket_, nobody, disk), crypto_disk_codes::eNotConverting) << "nothing converts yet";

    const fs::path output = directory_ / "convert.out";
    BackgroundProgram convert(Cryptodisk(), {"--socket", socket_, "--password-stdin", "convert", disk}, "secret\n",
                              output.string(), nobody);
    // Waits until the conversion is visibly under way, for at most 600 rounds of 10 ms, about six
    // seconds, or until the command has ended.
    for (int attempt = 0;
         attempt < 600 && convert.Running() && WholeFile(output).find("Converting: 10%") == std::string::npos;
         ++attempt)
        std::this_thread::sleep_for(10ms);
    // The second spelling reaches the same file through a linked directory. Both have to be denied
    // while the conversion runs on.
    for (const std::string& spelling : {disk, (directory_ / "link" / "old.img").string()})
        EXPECT_EQ(CancelConversionAs(socket_, otherUser, spelling), zel::eAccessDenied) << spelling;
    const std::optional<zel::result_t> own = CancelConversionAs(socket_, nobody, disk);
    // The exit code is collected before the output is examined, so the file holds everything the
    // command had to say.
    const int exitCode = convert.Stop(0);
    if (WholeFile(output).find("Converted ") != std::string::npos)
        GTEST_SKIP() << "the conversion ended before the cancel";
    EXPECT_EQ(own, zel::sOk);
    EXPECT_EQ(exitCode, cryptodisk::exitFailure) << WholeFile(output);
    EXPECT_NE(WholeFile(output).find("was cancelled"), std::string::npos) << WholeFile(output);
    const ProgramResult info = Client({"info", disk});
    EXPECT_EQ(info.exitCode, cryptodisk::exitOlderFormat) << "still the older disk: " << info.err;
    // Counts the entries of the shared directory. The old disk is the only one that belongs there:
    // the link and the output file are one level up, so a second entry would be a leftover of the
    // conversion.
    EXPECT_EQ(std::distance(fs::directory_iterator(open), fs::directory_iterator()), 1) << "no temporary container";
}

// Holds `count` connections to the daemon as `user`, every second one with
// the first byte of a frame sent, until destroyed.
class HeldConnections {
public:
    HeldConnections(const std::string& socket, uid_t user, int count) {
        // With O_CLOEXEC the programs started while the connections are held do not inherit the
        // pipe ends. A copy of the writing end of `release` in another process would keep the
        // child waiting after the destructor closed this one.
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) || ::pipe2(release, O_CLOEXEC)) throw std::runtime_error("pipe");
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Groups and group id are set before the user id, since setuid takes away the right to
            // change them.
            if (::setgroups(0, nullptr) || ::setgid(user) || ::setuid(user)) ::_exit(2);
            const sockaddr_un address = *cryptodisk::UnixAddress(socket);
            // The descriptors are not stored and not closed: they stay open until the child exits,
            // which is exactly how long the connections are to last.
            for (int index = 0; index < count; ++index) {
                const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address)) ::_exit(3);
                // Every odd index sends the byte 0x10, one of the four bytes of a frame header. Of
                // 100 connections, 50 stay silent and 50 leave the daemon waiting for the rest of
                // a header.
                if (index % 2) (void)!::write(connection, "\x10", 1);
            }
            (void)!::write(ready[1], "r", 1);
            // Nothing is ever written to this pipe. The read returns when its writing end is
            // closed, by the destructor or because the parent has ended, so the child does not
            // outlive the test.
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        // True only if the byte came. A child that could not change its identity or connect exits
        // early, the read then gives 0, and Held reports false.
        held_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Closing the pipe lets the child exit, which closes its connections. Waiting for it means
    // that they are closed on the client's side when the destructor returns.
    ~HeldConnections() {
        ::close(release_);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    // Has to be checked after construction: the constructor throws only when a pipe cannot be made
    // and reports other failures here.
    bool Held() const { return held_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// One user's many idle and trickling connections take only that user's share
// of the daemon's slots: another user is answered at once, and the greedy
// user's next request is told that the daemon is busy.
TEST_F(CryptodiskdTest, OneUsersConnectionsLeaveOtherUsersServed) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("connections of two users");
    constexpr uid_t otherUser = 65533;
    // The file is not created at any point. Exit code 5, not found, thus proves that the daemon
    // took the request and worked on it, while 9 means that it did not get that far.
    const std::string missing = (SharedDirectory() / "missing.cd").string();
    ASSERT_TRUE(StartDaemon());
    {
        // Lives in a block of its own, so its destructor closes the 100 connections before the
        // last request checks that the slots are free again.
        const HeldConnections greedy(socket_, nobody, 100);
        ASSERT_TRUE(greedy.Held());
        // A time limit of 30 seconds turns a caller left waiting for a slot into a failure instead
        // of a test that hangs.
        ProgramOptions options{"", otherUser, std::chrono::seconds(30)};
        const ProgramResult other = RunProgram(Cryptodisk(), {"--socket", socket_, "info", missing}, options);
        EXPECT_EQ(other.exitCode, 5) << "answered: " << other.err;
        options.asUser = nobody;
        const ProgramResult turnedAway = RunProgram(Cryptodisk(), {"--socket", socket_, "info", missing}, options);
        // The code is the same as for a daemon that cannot be reached, so the message is checked
        // as well to tell the two apart.
        EXPECT_EQ(turnedAway.exitCode, 9);
        EXPECT_NE(turnedAway.err.find("is busy"), std::string::npos) << turnedAway.err;
    }
    const ProgramResult later = Client({"info", missing}, "", nobody);
    EXPECT_EQ(later.exitCode, 5) << "the slots are free again: " << later.err;
}

TEST_F(CryptodiskdTest, MalformedRequestsGetAnErrorAndTheDaemonStaysUp) {
    ASSERT_TRUE(StartDaemon());
    // A reply: length, kind 2, version 1, then the result 0x80000046 (invalid argument).
    const std::string invalid = std::string("\x02\x01\x46\x00\x00\x80", 6);
    // The first four rows are complete frames with a bad body. The last three are raw bytes with a
    // bad header: a length of zero, the length 0x7fffffff, and a length of 0x20, or 32, followed
    // by just two bytes. Byte strings containing zeros are built with an explicit length, since
    // they would otherwise end at the first one.
    struct Case {
        std::string bytes;
        const char* what;
    } cases[] = {
        {Frame("garbage"), "not a message"},
        {Frame(std::string("\x01\x01\x0b", 3)), "a request cut short"},
        {Frame(std::string("\x01\x01\x63", 3) + std::string(29, '\0')), "an unknown command"},
        {Frame(std::string("\x01\x01\x0b\xff\xff\xff\x7f", 7) + std::string(25, '\0')), "a path length of 2 GiB"},
        {std::string("\x00\x00\x00\x00", 4), "an empty frame"},
        {std::string("\xff\xff\xff\x7f", 4), "a frame length beyond the limit"},
        {std::string("\x20\x00\x00\x00\x01\x01", 6), "a frame that ends before its length"},
    };
    for (const Case& entry : cases) {
        const std::string answer = Exchange(entry.bytes);
        // Ten bytes are the four of the length and the six of the expected body. The assertion
        // ends the test on a shorter answer, for which the comparison below could not be made;
        // substr would even throw on fewer than four bytes.
        ASSERT_GE(answer.size(), 10u) << entry.what;
        EXPECT_EQ(answer.substr(4, 6), invalid) << entry.what;
    }
    // An ordinary request after all the malformed ones shows that the daemon not only runs but
    // still does its work.
    const std::string disk = (directory_ / "vault.cd").string();
    EXPECT_EQ(Client({"create", disk, "--size", "4M"}, "secret\n").exitCode, 0) << "the daemon still serves";
    EXPECT_TRUE(daemon_->Running());
}

TEST_F(CryptodiskdTest, NoPasswordGoesToADaemonOfAnotherUser) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("starting a daemon as another user");
    const fs::path theirs = directory_ / "theirs";
    fs::create_directories(theirs);
    // The daemon started below runs as `nobody` and needs write permission here to create its
    // socket and its state directory.
    ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
    const std::string socket = (theirs / "look-alike.sock").string();
    BackgroundProgram impostor(Cryptodiskd(), {"--socket", socket, "--state-dir", (theirs / "state").string()}, "",
                               (directory_ / "impostor.out").string(), nobody);
    // StartDaemon cannot be used for a daemon with another user, socket and state directory, so
    // its wait is repeated here: up to 100 probes 50 ms apart.
    for (int attempt = 0; attempt < 100 && !cryptodisk::ConnectUnixSocket(socket).Valid(); ++attempt)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(impostor.Running());
    // Runs as root against a socket served by `nobody`. The client has to look at who serves the
    // socket before it hands over the password, so the command fails although a daemon answers.
    const ProgramResult refused =
        RunProgram(Cryptodisk(),
                   {"--socket", socket, "--password-stdin", "create", (directory_ / "x.cd").string(), "--size", "4M"},
                   {"secret\n", std::nullopt});
    EXPECT_EQ(refused.exitCode, 9);
    EXPECT_NE(refused.err.find("runs as user 65534, neither root nor you"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(directory_ / "x.cd"));
}

TEST_F(CryptodiskdTest, RefusesAStateDirectoryOpenToOthers) {
    const fs::path state = directory_ / "state";
    fs::create_directories(state);
    // Set explicitly because the umask of the test run decides the mode otherwise, and the
    // expected message quotes 0755.
    fs::permissions(state, fs::perms(0755));
    const ProgramResult refused = RunProgram(Cryptodiskd(), {"--socket", socket_, "--state-dir", state.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("The state directory " + state.string() + " is open to other users (mode 0755)"),
              std::string::npos)
        << refused.err;
    // The state directory is checked before the socket appears, so a refused start leaves nothing
    // that clients could connect to.
    EXPECT_FALSE(fs::exists(socket_));
    // The same directory, with access for its owner alone, is the one StartDaemon passes, so the
    // mode is all that has changed between refusal and success.
    fs::permissions(state, fs::perms(0700));
    EXPECT_TRUE(StartDaemon()) << "a private one is used";
}

TEST_F(CryptodiskdTest, SocketPathIsGuarded) {
    // A stale socket of a daemon that died is replaced.
    {
        // Closing a bound socket does not remove its file. As nobody listens on it, connections
        // are refused, which is the state a daemon leaves when it dies without cleaning up.
        cryptodisk::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = *cryptodisk::UnixAddress(socket_);
        ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(StartDaemon()) << "a stale socket does not stop the daemon";
    // A second daemon on a served socket refuses and leaves it to the first.
    const ProgramResult second = RunProgram(Cryptodiskd(), {"--socket", socket_});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("Another daemon already serves"), std::string::npos) << second.err;
    // The refused second daemon must not have removed or replaced the socket of the first, so a
    // connection still has to work.
    EXPECT_TRUE(cryptodisk::ConnectUnixSocket(socket_).Valid());
    daemon_->Stop();

    struct Case {
        // Called inside the loop and not while the table is built, so each file or link is made
        // just before the daemon that is to refuse it starts.
        std::function<std::string()> prepare;  // answers the socket path to try
        std::string message;
    } cases[] = {
        {[&] {
             const std::string link = (directory_ / "run" / "link.sock").string();
             // The target does not exist, so the link dangles. A daemon that followed it would
             // create the target, which the check at the end would find.
             fs::create_symlink(directory_ / "target", link);
             return link;
         },
         "is not a socket"},
        {[&] {
             std::ofstream(directory_ / "run" / "file.sock") << "data";
             return (directory_ / "run" / "file.sock").string();
         },
         "is not a socket"},
        {[&] {
             fs::create_directories(directory_ / "shared");
             fs::permissions(directory_ / "shared", fs::perms(0777));
             return (directory_ / "shared" / "d.sock").string();
         },
         "Any user may replace files in"},
        {[&] {
             fs::create_directory_symlink(directory_ / "run", directory_ / "linked-run");
             return (directory_ / "linked-run" / "d.sock").string();
         },
         "is a symbolic link"},
        {[&] { return std::string("relative.sock"); }, "must be absolute"},
    };
    for (const Case& entry : cases) {
        const std::string path = entry.prepare();
        const ProgramResult refused = RunProgram(Cryptodiskd(), {"--socket", path});
        EXPECT_EQ(refused.exitCode, 1) << path;
        EXPECT_NE(refused.err.find(entry.message), std::string::npos) << refused.err;
    }
    // The refusals must not have cleaned anything away: the link and the ordinary file are still
    // there, unlike the stale socket above, which was replaced.
    EXPECT_TRUE(fs::is_symlink(directory_ / "run" / "link.sock")) << "the symbolic link is left alone";
    EXPECT_FALSE(fs::exists(directory_ / "target"));
    EXPECT_TRUE(fs::is_regular_file(directory_ / "run" / "file.sock"));
}

// Memory left behind: read through /proc/PID/mem, which only root may do.
std::string Utf16LittleEndian(const std::string& ascii) {
    std::string bytes;
    for (const char character : ascii) bytes += {character, '\0'};
    return bytes;
}

// Where each needle occurs in the readable mappings of `pid`, as "at address
// in mapping" lines. Mappings beyond 1 GiB are passed over: only the shadow and
// allocator reserves of a sanitizer build are that large.
std::vector<std::string> FindInMemory(pid_t pid, const std::vector<std::string>& needles) {
    // Mappings are read in pieces of 1 MiB, so even a large one needs little memory in the test.
    constexpr unsigned long largestMapping = 1ul << 30, chunkBytes = 1ul << 20;
    // The length of the longest needle. Each piece is read that much beyond its end, so a needle
    // that lies across the border of two pieces is found whole in the first.
    std::size_t overlap = 0;
    for (const std::string& needle : needles) overlap = std::max(overlap, needle.size());
    std::vector<std::string> found;
    const cryptodisk::UniqueFd memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    // Reported as if it were a find. A search for leftovers then fails with this text, where an
    // empty result would pass for a memory without passwords.
    if (!memory.Valid()) return {"cannot open /proc/" + std::to_string(pid) + "/mem"};
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string chunk;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        // A line of maps begins like "7f10-7f20 r--p": two hexadecimal addresses and four
        // permission letters, for which the array has room plus the final zero. Mappings without
        // read permission are passed over.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3 || permissions[0] != 'r' ||
            end - start > largestMapping)
            continue;
        for (unsigned long offset = start; offset < end; offset += chunkBytes) {
            // The last piece is cut to what remains of the mapping. A match that begins in the
            // overlap is left to the next piece, where the same bytes come again, so it is not
            // listed twice.
            chunk.resize(std::min(chunkBytes + overlap, end - offset));
            const ssize_t read = ::pread(memory.Get(), chunk.data(), chunk.size(), off_t(offset));
            if (read <= 0) break;  // [vvar] and device mappings cannot be read
            // pread may return fewer bytes than asked for. Without the cut the search would also
            // cover bytes that did not come from this read.
            chunk.resize(std::size_t(read));
            for (const std::string& needle : needles)
                for (std::size_t at = chunk.find(needle); at != std::string::npos && at < chunkBytes;
                     at = chunk.find(needle, at + 1)) {
                    std::ostringstream where;
                    where << std::hex << "at 0x" << offset + at << " in " << line;
                    found.push_back(where.str());
                }
        }
    }
    return found;
}

// How many mappings of `pid` are kept out of core dumps (VmFlag "dd"): the
// secret memory in use. (That it is locked too is the unit test's to show:
// sanitizer builds ignore mlock.)
int SecretMappings(pid_t pid) {
    // If the file cannot be opened the count is 0, which fails the test that expects secret
    // mappings.
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    int count = 0;
    // A space is added to the line before the search, so the flag is found as a whole word even
    // when it is the last one.
    for (std::string line; std::getline(smaps, line);)
        if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" dd ") != std::string::npos) ++count;
    return count;
}

TEST_F(CryptodiskdTest, NoPasswordIsLeftInTheDaemonsMemory) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
    // Passwords that occur nowhere else, so that a find can only be a leftover.
    std::mt19937_64 random(std::random_device{}());
    // 64 random bits make each password unique to this run. The two differ in their prefix as
    // well, so a line of the report can be traced to the old or the new one.
    const std::string first = "first-" + std::to_string(random()) + "-password";
    const std::string second = "second-" + std::to_string(random()) + "-password";
    ASSERT_TRUE(StartDaemon());

    const std::string disk = (directory_ / "vault.cd").string();
    ASSERT_EQ(Client({"create", disk, "--size", "4M"}, first + "\n").exitCode, 0);
    const ProgramResult mounted = Client({"mount", disk, "--letter", "P"}, first + "\n");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    // Asked while the volume is mounted, since the keys are in use just then.
    EXPECT_GT(SecretMappings(daemon_->Pid()), 0) << "the mounted volume's keys are in secret memory";
    ASSERT_EQ(Client({"unmount", disk}).exitCode, 0);
    const ProgramResult changed = Client({"passwd", disk}, first + "\n" + second + "\n");
    ASSERT_EQ(changed.exitCode, 0) << changed.err;
    const ProgramResult deleted = Client({"delete", disk}, second + "\n");
    // Every request that carries a password has run by now: create, mount, passwd with both of
    // them, and delete with the new one. The search comes after the last, so nothing in progress
    // can explain a find.
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;

    // A check of the search itself. The daemon was given its socket path on the command line, so
    // the path must be found; if it were not, finding no password would mean nothing.
    ASSERT_FALSE(FindInMemory(daemon_->Pid(), {socket_}).empty()) << "the reader sees the daemon's memory";
    const std::vector<std::string> leftovers =
        FindInMemory(daemon_->Pid(), {first, second, Utf16LittleEndian(first), Utf16LittleEndian(second)});
    // Each find is reported separately with its address and mapping, and none of them ends the
    // test, so one run shows all the places.
    for (const std::string& leftover : leftovers) ADD_FAILURE() << "a password " << leftover;
    EXPECT_TRUE(daemon_->Running());
}

TEST_F(CryptodiskdTest, TheDaemonWritesNoCoreFile) {
    // The daemon inherits the highest core file size this process may allow.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
    // Raises the soft limit to the hard one, which needs no privileges. A child inherits both
    // limits, so the zeros found below are the daemon's own doing wherever the hard limit is not
    // zero.
    const rlimit allowed{saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
    // Kept in a variable so that the old limit is restored before the assertion, which might
    // return from the test.
    const bool started = StartDaemon();
    ::setrlimit(RLIMIT_CORE, &saved);
    ASSERT_TRUE(started);
    std::ifstream limits("/proc/" + std::to_string(daemon_->Pid()) + "/limits");
    std::string coreLimit;
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max core file size", 0) == 0) coreLimit = line;
    // The label itself contains spaces, so it is cut off before the columns are read word by word.
    // What is left begins with the soft and the hard limit.
    std::istringstream fields(coreLimit.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << coreLimit;
    // A hard limit of 0 matters as well, since a process may raise its soft limit up to the hard
    // one.
    EXPECT_EQ(hard, "0") << coreLimit;
}

// The entry of `container` in the JSON answer of 'cryptodisk list --json'.
nlohmann::json ListedEntry(const ProgramResult& listed, const std::string& container) {
    const nlohmann::json answer = nlohmann::json::parse(listed.out, nullptr, false);
    if (answer.is_discarded() || !answer.contains("disks")) return {};
    for (const nlohmann::json& entry : answer["disks"])
        if (entry.value("container", "") == container) return entry;
    return {};
}

// A volume of the daemon and one of an embedded command line, seen and
// reached from third processes: 'list' shows both, a letter one of them uses
// is refused to a third mount with the name of its disk, 'info' names the
// mount point, and 'unmount MOUNTPOINT' from another terminal ends the
// embedded command line's mount.
TEST_F(CryptodiskdTest, EveryMountIsListedAndReachable) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("a mount of another user");
    const fs::path open = directory_ / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0777));
    // The process id makes the label unique, since the default mount point lies outside the test's
    // directory and could collide with that of another run. The space checks that such a name
    // survives as a directory name.
    const std::string theirs = (open / ("theirs " + std::to_string(::getpid()) + ".cd")).string();
    const std::string mine = (directory_ / "mine.cd").string();
    const fs::path mountPoint = directory_ / "mine-files";
    fs::create_directory(mountPoint);
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(Client({"create", theirs, "--size", "16M"}, "secret\n", nobody).exitCode, 0);
    const ProgramResult daemonMount = Client({"--json", "mount", theirs, "--format"}, "secret\n", nobody);
    ASSERT_EQ(daemonMount.exitCode, 0) << daemonMount.err << daemonMount.out;
    const nlohmann::json mounted = nlohmann::json::parse(daemonMount.out);
    const std::string theirLetter = mounted.value("letter", "");
    const std::string theirRoot = mounted.value("root", "");
    // Without --mountpoint the place is chosen for the caller: the directory above is named after
    // the user who asked and not after root, whom the daemon runs as.
    EXPECT_EQ(fs::path(theirRoot).parent_path().filename(), "nobody") << "/media/<user>/<label>: " << theirRoot;
    EXPECT_EQ(fs::path(theirRoot).filename(), fs::path(theirs).stem()) << theirRoot;

    // Returns just the arguments, since they go both to RunProgram, which waits, and to
    // BackgroundProgram, which does not.
    const auto embedded = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {"--embedded", "--state-dir", (directory_ / "embedded").string(), "--password-stdin"});
        return arguments;
    };
    ASSERT_EQ(
        RunProgram(Cryptodisk(), embedded({"create", mine, "--size", "16M"}), {"secret\n", std::nullopt}).exitCode, 0);
    ASSERT_EQ(Client({"create", mine + ".other", "--size", "4M"}, "secret\n").exitCode, 0);
    // A third disk asks for the letter of the first. The message names the disk of another user
    // because mounts are visible to everyone, as the list further down confirms.
    const ProgramResult taken = Client({"mount", mine + ".other", "--letter", theirLetter}, "secret\n");
    EXPECT_EQ(taken.exitCode, 12) << taken.err;
    EXPECT_NE(taken.err.find("Drive letter " + theirLetter + " is in use by " + theirs), std::string::npos)
        << taken.err;
    BackgroundProgram foreground(Cryptodisk(),
                                 embedded({"mount", mine, "--format", "--mountpoint", mountPoint.string()}), "secret\n",
                                 (directory_ / "mount.out").string());
    // Waits for the command to say that the volume stays mounted, for about 20 seconds at most; an
    // early exit of the command ends the wait too.
    for (int attempt = 0; attempt < 400 && foreground.Running() &&
                          WholeFile(directory_ / "mount.out").find("stays mounted") == std::string::npos;
         ++attempt)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(foreground.Running()) << WholeFile(directory_ / "mount.out");

    // This process neither mounted a disk nor talks to the daemon, and it is not told the state
    // directory of the other command line. It still has to find both volumes.
    const ProgramResult listed = RunProgram(Cryptodisk(), {"--embedded", "--json", "list"}, {});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const nlohmann::json theirEntry = ListedEntry(listed, theirs);
    const nlohmann::json myEntry = ListedEntry(listed, mine);
    ASSERT_FALSE(theirEntry.is_null() || myEntry.is_null()) << listed.out;
    EXPECT_EQ(theirEntry["served_by"], "daemon");
    EXPECT_EQ(theirEntry["owner_uid"], nobody);
    EXPECT_EQ(theirEntry["letter"], theirLetter);
    EXPECT_EQ(theirEntry["mount_point"], theirRoot);
    EXPECT_EQ(myEntry["served_by"], "embedded");
    EXPECT_EQ(myEntry["owner_uid"], 0);
    EXPECT_EQ(myEntry["mount_point"], mountPoint.string());
    EXPECT_NE(myEntry["letter"], theirLetter) << "the default letter is a free one";
    const ProgramResult plain = RunProgram(Cryptodisk(), {"list"}, {"", nobody});
    EXPECT_NE(plain.out.find(mine), std::string::npos) << "every user sees every mount: " << plain.out;

    const ProgramResult info = RunProgram(Cryptodisk(), embedded({"info", mine}), {});
    EXPECT_NE(info.out.find("its files are in " + mountPoint.string()), std::string::npos) << info.out;
    // The mount belongs to root, so `nobody` is denied even with the right mount point; the next
    // request, made by root, succeeds.
    EXPECT_EQ(RunProgram(Cryptodisk(), {"--embedded", "unmount", mountPoint.string()}, {"", nobody}).exitCode, 7)
        << "only the owner or root";
    const ProgramResult unmounted = RunProgram(Cryptodisk(), embedded({"unmount", mountPoint.string()}), {});
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err;
    // Checked without waiting: the unmount must not return before the process that served the
    // volume has ended.
    EXPECT_FALSE(foreground.Running()) << "the serving command line has ended";
    EXPECT_EQ(foreground.Stop(), 0) << WholeFile(directory_ / "mount.out");
    // This directory was there before the mount and stays, empty again. The one made for the
    // daemon's mount is removed, as the last line checks.
    EXPECT_TRUE(fs::is_directory(mountPoint) && fs::is_empty(mountPoint)) << "the named directory stays";
    EXPECT_TRUE(ListedEntry(RunProgram(Cryptodisk(), {"--json", "list"}, {}), mine).is_null());

    EXPECT_EQ(Client({"unmount", theirs}, "", nobody).exitCode, 0);
    EXPECT_FALSE(fs::exists(theirRoot)) << "the mount point made for the mount is gone";
}

// Without --socket the command line goes to the daemon at the default socket
// when one answers; --embedded forces the command's own process, where only
// root may mount.
TEST_F(CryptodiskdTest, DefaultSocketUnlessEmbedded) {
    SKIP_UNLESS_ANOTHER_USER_CAN_RUN_THE_PROGRAMS("a mount of another user");
    const fs::path open = directory_ / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0777));
    const std::string disk = (open / "vault.cd").string();
    ASSERT_TRUE(StartDaemon());
    ProgramOptions asNobody{"secret\n", nobody};
    // Tells the program where its default socket is, so the test can leave out --socket without
    // touching a daemon that really serves this machine.
    asNobody.defaultSocket = socket_;
    ASSERT_EQ(RunProgram(Cryptodisk(), {"--password-stdin", "create", disk, "--size", "4M"}, asNobody).exitCode, 0);
    const ProgramResult mounted = RunProgram(Cryptodisk(), {"--password-stdin", "--json", "mount", disk}, asNobody);
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    EXPECT_EQ(nlohmann::json::parse(mounted.out).value("stays_mounted", ""), "until unmounted") << mounted.out;
    // Client names the socket explicitly, so the success shows that the daemon holds the volume
    // and not the command that mounted it.
    EXPECT_EQ(Client({"unmount", disk}, "", nobody).exitCode, 0) << "the daemon mounted it";

    // Two ways to end up without the daemon: it answers but --embedded passes it by, or nothing
    // answers at the default socket. Both have to give `nobody` the same refusal.
    for (const std::string& socket : {socket_, (directory_ / "none.sock").string()}) {
        ProgramOptions options{"secret\n", nobody};
        options.defaultSocket = socket;
        const std::vector<std::string> arguments =
            socket == socket_ ? std::vector<std::string>{"--embedded", "--password-stdin", "mount", disk}
                              : std::vector<std::string>{"--password-stdin", "mount", disk};
        const ProgramResult refused = RunProgram(Cryptodisk(), arguments, options);
        // The password is right and the disk belongs to the caller, so the refusal is about
        // mounting without the daemon. The code is the one used when the daemon cannot be reached.
        EXPECT_EQ(refused.exitCode, 9) << refused.err;
        EXPECT_NE(refused.err.find("Mounting needs the cryptodiskd daemon"), std::string::npos) << refused.err;
    }
}

}  // namespace
}  // namespace tools_test
