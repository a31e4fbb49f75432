// One table of mistakes over every command, in both modes (embedded, and
// through a daemon this test starts on its own socket): the same mistake
// gives the same exit code and the same kind of sentence from every command,
// and --json tells the same outcome as one object on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "older_format_disk.h"
#include "program_runner.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

// Runs the command-line program as a child process with its passwords on standard input and
// compares exit code, error text and JSON object with what a table or scenario expects. SetUp
// gives each test an empty directory and, in daemon mode, a daemon; With then puts the matching
// global options before the arguments, so one test body serves both modes. Disks stay in that
// directory from one run to the next, so the success and format scenarios depend on the order of
// their commands. An embedded mount lasts only as long as its process, which is why some steps
// differ by mode.
enum class Mode { Embedded, Daemon };

// The parameter picks the mode, so each TEST_P body runs once embedded and once through the
// daemon, each time with a fresh fixture.
class ExitCodeTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        // Process id and mode number make the path unique, for example "cryptodisk-exit-4242-1"
        // for the daemon mode of process 4242, so parallel runs do not share disks.
        directory_ = fs::temp_directory_path() /
                     ("cryptodisk-exit-" + std::to_string(::getpid()) + "-" + std::to_string(int(GetParam())));
        fs::remove_all(directory_);
        fs::create_directories(directory_ / "run");
        fs::create_directories(directory_ / "media");
        ::setenv("CRYPTODISK_MEDIA_DIR", (directory_ / "media").c_str(), 1);
        // The daemon inherits the environment as it is at its start, so the media directory has to
        // be set before this point.
        if (GetParam() == Mode::Daemon) {
            socket_ = (directory_ / "run" / "cryptodiskd.sock").string();
            daemon_ = StartDaemon(socket_, (directory_ / "daemon-state").string());
            // A fatal failure here skips the test body, while TearDown still cleans up.
            ASSERT_NE(daemon_, nullptr) << "the daemon did not come up";
        }
    }
    void TearDown() override {
        // The daemon goes before the directory that holds its socket and state. In embedded mode
        // the pointer is null and this does nothing.
        daemon_.reset();
        fs::remove_all(directory_);
    }

    // The arguments with the global options of the test's mode before them.
    std::vector<std::string> With(std::vector<std::string> arguments) const {
        // Passwords always come from standard input, so no run waits at a prompt. With {"info",
        // "x"} an embedded run gets --password-stdin, --state-dir and its path, then info and x.
        std::vector<std::string> global = {"--password-stdin"};
        if (GetParam() == Mode::Daemon)
            global.insert(global.end(), {"--socket", socket_});
        else
            global.insert(global.end(), {"--state-dir", (directory_ / "state").string()});
        arguments.insert(arguments.begin(), global.begin(), global.end());
        return arguments;
    }
    // The default input has two lines, so a command that reads a second password finds one as
    // well.
    ProgramResult Run(const std::vector<std::string>& arguments, const std::string& input = "secret\nsecret\n") {
        return RunProgram(CRYPTODISK_PATH, With(arguments), {input, std::nullopt});
    }
    std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }
    // The disk gets the password "secret" from the default input of Run. A failed ASSERT leaves
    // only this helper, and the calling test goes on.
    void CreateDisk(const std::string& name) {
        const ProgramResult created = Run({"create", PathOf(name), "--size", "4M"});
        ASSERT_EQ(created.exitCode, 0) << created.err;
    }

    fs::path directory_;
    // Stays empty in embedded mode, where With passes --state-dir in its place.
    std::string socket_;
    std::unique_ptr<BackgroundProgram> daemon_;
};

// The arguments a command takes after its path, for a table row.
std::vector<std::string> Tail(const std::string& command, const std::string& base) {
    // With these arguments the command line is complete, so the row fails for its path and not for
    // its usage.
    if (command == "mount") return {"--letter", "Q"};
    if (command == "rename") return {base + "/renamed.cd"};
    return {};
}

// create is left out because its path must not exist yet; its mistakes have rows of their own
// further down.
const std::vector<std::string> everyCommandOnAPath = {"mount",    "unmount", "format",  "passwd", "rename",
                                                      "settings", "info",    "convert", "delete"};

TEST_P(ExitCodeTest, TheSameMistakeGivesTheSameCodeFromEveryCommand) {
    CreateDisk("vault.cd");
    // The rows with a wrong password work on disks of their own, apart from the vault.cd that the
    // other rows share.
    for (const char* command : {"mount", "passwd", "delete"}) CreateDisk(std::string("wrong-") + command + ".cd");
    WriteOlderFormatDisk(PathOf("old.img"), "secret");
    WriteOlderFormatDisk(PathOf("wrong-convert.img"), "secret");
    std::ofstream(directory_ / "plain.txt") << "not a disk";
    fs::create_directories(directory_ / "folder");

    // `sentence` is a fragment that must occur in the message, not the whole of it; `error` is the
    // name of the failure in the JSON object.
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::string error;
        std::string sentence;
    };
    // No row mounts a disk successfully, so Q stays free and this lookup has to fail.
    std::vector<Case> cases = {
        {{"info", "--volume", "Q"}, "", 5, "not_found", "No crypto disk is mounted at Q:"},
    };
    const std::string base = directory_.string();
    for (const std::string& command : everyCommandOnAPath) {
        // Adds one row for the current command, with its Tail after the path: for rename and
        // missing.cd that is rename, the missing path, then renamed.cd. The captured references
        // live only for this turn of the loop, but the row holds copies.
        const auto row = [&](const std::string& path, int exitCode, const std::string& error,
                             const std::string& sentence) {
            std::vector<std::string> arguments = {command, path};
            for (const std::string& extra : Tail(command, base)) arguments.push_back(extra);
            cases.push_back({arguments, "secret\nsecret\n", exitCode, error, sentence});
        };
        row(PathOf("missing.cd"), 5, "not_found", PathOf("missing.cd") + " does not exist");
        // A missing parent directory has the same code as a missing file but a sentence of its
        // own.
        row(PathOf("nowhere/disk.cd"), 5, "not_found", "The directory of " + PathOf("nowhere/disk.cd"));
        row(PathOf("folder"), 5, "not_found", PathOf("folder") + " is a directory, not a crypto disk");
        row(PathOf("plain.txt"), 5, "not_found", PathOf("plain.txt") + " is not a crypto disk");
        // old.img must still exist at the end of the test, so no row may convert or delete it.
        if (command != "convert" && command != "delete")
            row(PathOf("old.img"), 10, "older_format",
                "convert it with `cryptodisk convert " + PathOf("old.img") + "`");
        // The disk exists and the input is empty, so this row shows that the option is refused
        // before any password is needed.
        cases.push_back({{command, PathOf("vault.cd"), "--bogus"}, "", 2, "usage", "Unknown option --bogus"});
        cases.push_back({{command}, "", 2, "usage", "'" + command + "' takes"});
    }
    // Mistakes that only one command can make, or that need input of their own. vault.cd exists
    // but is never mounted, so unmount and format end in state, code 6, and not in not_found, code
    // 5.
    const std::vector<Case> others = {
        {{"create", PathOf("vault.cd"), "--size", "4M"},
         "secret\n",
         6,
         "state",
         PathOf("vault.cd") + " already exists"},
        {{"create", PathOf("nowhere/new.cd"), "--size", "4M"}, "secret\n", 5, "not_found", "nowhere/new.cd"},
        {{"create", PathOf("new.cd"), "--size", "4X"}, "secret\n", 2, "usage", "'4X' is not a size"},
        {{"create", PathOf("new.cd")}, "secret\n", 2, "usage", "needs --size"},
        {{"mount", PathOf("wrong-mount.cd"), "--letter", "Q"}, "wrong\n", 3, "wrong_password", "Wrong password"},
        {{"passwd", PathOf("wrong-passwd.cd")}, "wrong\nnew\n", 3, "wrong_password", "Wrong password"},
        {{"delete", PathOf("wrong-delete.cd")}, "wrong\n", 3, "wrong_password", "Wrong password"},
        {{"convert", PathOf("wrong-convert.img")}, "wrong\n", 3, "wrong_password", "Wrong password"},
        {{"convert", PathOf("vault.cd")}, "secret\n", 5, "not_found", "is not a crypto disk of the older format"},
        {{"unmount", PathOf("vault.cd")}, "", 6, "state", PathOf("vault.cd") + " is not mounted"},
        {{"format", PathOf("vault.cd")}, "", 6, "state", PathOf("vault.cd") + " is not mounted"},
        {{"rename", PathOf("vault.cd"), PathOf("nowhere/moved.cd")},
         "",
         5,
         "not_found",
         "The directory of " + PathOf("nowhere/moved.cd") + " does not exist"},
        {{"explode"}, "", 2, "usage", "Unknown command 'explode'"},
    };
    cases.insert(cases.end(), others.begin(), others.end());

    // Every row runs twice, first as text and then with --json, so a refusal must leave things as
    // they were: a refused create that left new.cd behind could meet "already exists" the second
    // time.
    for (const Case& entry : cases) {
        std::string shown;
        for (const std::string& argument : entry.arguments) shown += " " + argument;
        const ProgramResult text = Run(entry.arguments, entry.input);
        EXPECT_EQ(text.exitCode, entry.exitCode) << shown << ": " << text.err;
        EXPECT_NE(text.err.find(entry.sentence), std::string::npos) << shown << ": " << text.err;
        EXPECT_EQ(text.err.find("(0x"), std::string::npos) << shown << ": no code without --verbose: " << text.err;
        // A failure is told on standard error alone, so a script that reads standard output gets
        // nothing.
        EXPECT_EQ(text.out, "") << shown;

        std::vector<std::string> json = entry.arguments;
        // Here --json comes after the command's own arguments, whereas With puts the other global
        // options in front.
        json.push_back("--json");
        const ProgramResult object = Run(json, entry.input);
        EXPECT_EQ(object.exitCode, entry.exitCode) << shown << " --json";
        const nlohmann::json parsed = nlohmann::json::parse(object.out, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << shown << " --json: " << object.out;
        // The fallback values are the opposite of what is expected, or impossible, so a missing
        // member fails the check and does not pass by default.
        EXPECT_EQ(parsed.value("ok", true), false) << shown;
        EXPECT_EQ(parsed.value("exit_code", -1), entry.exitCode) << shown;
        EXPECT_EQ(parsed.value("error", ""), entry.error) << shown;
        EXPECT_NE(parsed.value("sentence", "").find(entry.sentence), std::string::npos) << shown << ": " << object.out;
        // A usage mistake is found before the module is called, so its object has no result; a
        // not_found or wrong_password object must have one.
        EXPECT_EQ(parsed.contains("result"), entry.error != "usage" && entry.error != "failure")
            << shown << ": the numeric result of the module, where there is one: " << object.out;
    }
    for (const char* kept : {"vault.cd", "old.img", "plain.txt", "folder", "wrong-delete.cd", "wrong-convert.img"})
        EXPECT_TRUE(fs::exists(directory_ / kept)) << kept << ": no refusal loses a file";
    // The rename rows name this target for every unsuitable source, so its existence would mean
    // that one of them had been moved.
    EXPECT_FALSE(fs::exists(directory_ / "renamed.cd")) << "rename refuses what is no crypto disk";
}

TEST_P(ExitCodeTest, EveryCommandTellsItsSuccessAsOneJsonObject) {
    WriteOlderFormatDisk(PathOf("old.img"), "secret");
    const std::string vault = PathOf("vault.cd");
    const std::string moved = PathOf("moved.cd");
    // Beside the members listed in `expected`, each object is checked for the common ones:
    // command, ok, exit_code and sentence.
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string command;
        nlohmann::json expected;  // fields the object must hold with these values
    };
    // The rows form one history of a disk. settings with an option reports a change, and without
    // one it only reads, so changed is false. After passwd the password is secret2, and after
    // rename the disk is found at moved. The size is in bytes: 4 << 20 is 4194304.
    std::vector<Case> cases = {
        {{"create", vault, "--size", "4M"}, "secret\n", "create", {{"path", vault}, {"size", 4 << 20}}},
        {{"info", vault}, "", "info", {{"path", vault}, {"crypto_disk", true}, {"mounted", false}}},
        {{"settings", vault, "--auto-activation", "on"}, "", "settings", {{"changed", true}}},
        {{"settings", vault}, "", "settings", {{"changed", false}}},
        {{"passwd", vault}, "secret\nsecret2\n", "passwd", {{"path", vault}}},
        {{"rename", vault, moved}, "", "rename", {{"path", vault}, {"new_path", moved}}},
        {{"convert", PathOf("old.img")}, "secret\n", "convert", {{"path", PathOf("old.img")}}},
    };
    // These rows need a mount that outlives the command that made it, which only the daemon gives.
    // The letter goes in as J and comes back as "J:".
    if (GetParam() == Mode::Daemon) {
        cases.push_back({{"mount", moved, "--letter", "J"}, "secret2\n", "mount", {{"letter", "J:"}}});
        cases.push_back({{"info", "--volume", "J"}, "", "info", {{"path", moved}, {"letter", "J:"}}});
        cases.push_back({{"unmount", moved}, "", "unmount", {{"path", moved}}});
    }
    // An empty object means that only the common members are checked.
    cases.push_back({{"list"}, "", "list", nlohmann::json::object()});
    // Comes last because it removes the disk, and in daemon mode after the unmount above.
    cases.push_back({{"delete", moved}, "secret2\n", "delete", {{"path", moved}}});
    for (const Case& entry : cases) {
        std::vector<std::string> arguments = entry.arguments;
        arguments.push_back("--json");
        const ProgramResult result = Run(arguments, entry.input);
        EXPECT_EQ(result.exitCode, 0) << entry.command << ": " << result.out << result.err;
        const nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << entry.command << ": one object on standard output: " << result.out;
        EXPECT_EQ(parsed.value("command", ""), entry.command);
        EXPECT_EQ(parsed.value("ok", false), true) << result.out;
        EXPECT_EQ(parsed.value("exit_code", -1), 0) << result.out;
        EXPECT_FALSE(parsed.value("sentence", "").empty()) << result.out;
        for (const auto& [key, value] : entry.expected.items())
            EXPECT_EQ(parsed[key], value) << entry.command << " " << key << ": " << result.out;
        if (entry.command == "settings") {
            // Holds for both settings rows: the second changes nothing and must still show the
            // value the first one stored.
            EXPECT_EQ(parsed["settings"]["auto_activation"], true) << result.out;
        }
    }
    EXPECT_FALSE(fs::exists(moved));
}

TEST_P(ExitCodeTest, ADriveLetterInUseNamesTheDiskThatHoldsIt) {
    if (GetParam() == Mode::Embedded) GTEST_SKIP() << "an embedded mount holds its letter only in its own process";
    CreateDisk("first.cd");
    CreateDisk("second.cd");
    // This disk keeps H while the second asks for the same letter.
    ASSERT_EQ(Run({"mount", PathOf("first.cd"), "--letter", "H"}).exitCode, 0);
    const ProgramResult refused = Run({"mount", PathOf("second.cd"), "--letter", "H"});
    EXPECT_EQ(refused.exitCode, 12) << refused.err;
    EXPECT_NE(refused.err.find("Drive letter H: is in use by " + PathOf("first.cd") + "; choose another with --letter"),
              std::string::npos)
        << refused.err;
    // The refusal must not have disturbed the first mount, which can still be ended in the normal
    // way.
    EXPECT_EQ(Run({"unmount", PathOf("first.cd")}).exitCode, 0);
}

// A volume formatted before is formatted again: its idle file system is
// unmounted for the format and the new one mounted on the same directory,
// by `format` and by `mount --format` alike. While a file of it is open, the
// format is refused with the in-use code, names the mount and changes nothing.
TEST_P(ExitCodeTest, AFormatOfAVolumeInUseSaysSoWithItsOwnCode) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse: the volume cannot be formatted here";
    const std::string disk = PathOf("formatted.cd");
    ASSERT_EQ(Run({"create", disk, "--size", "16M"}).exitCode, 0);
    const std::vector<std::string> mountFormat = {"mount", disk, "--letter", "Q", "--format"};
    // Asks info for the directory the volume is mounted on. If the output is no object or root is
    // not a string, the result is empty, which the first caller rejects before using it as a path.
    const auto rootOf = [&] {
        const nlohmann::json info = nlohmann::json::parse(Run({"--json", "info", disk}).out, nullptr, false);
        return info.is_object() && info["root"].is_string() ? info["root"].get<std::string>() : std::string();
    };
    // Formats at mount; embedded, the mount stays while `whileMounted` runs.
    int mounts = 0;
    // Through the daemon the mount command returns and the volume stays mounted, so the caller has
    // to unmount it. Embedded, the mount lives in a background process, which is stopped once the
    // callback is done.
    const auto mountFormatted = [&](const std::function<void()>& whileMounted) {
        if (GetParam() == Mode::Daemon) {
            const ProgramResult mounted = Run(mountFormat);
            ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
            whileMounted();
            return;
        }
        // The number gives each mount an output file of its own, mount-1.out and then mount-2.out,
        // so the second wait cannot be satisfied by text of the first.
        const std::string output = PathOf("mount-" + std::to_string(++mounts) + ".out");
        BackgroundProgram mount(CRYPTODISK_PATH, With(mountFormat), "secret\n", output);
        // Reads the file anew on each call, since the mount process is still writing to it.
        const auto text = [&] {
            std::ifstream file(output);
            return std::string(std::istreambuf_iterator<char>(file), {});
        };
        // Waits at most 600 times 100 ms, one minute, and stops early when the process ends or
        // says that the volume stays mounted.
        for (int attempt = 0; attempt < 600 && mount.Running() && text().find("stays mounted") == std::string::npos;
             ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Whichever way the wait ended, the output must confirm the format before the callback
        // uses the volume.
        ASSERT_NE(text().find("Formatted the volume"), std::string::npos) << text();
        whileMounted();
        ASSERT_EQ(mount.Stop(), 0) << text();
    };
    // Declared outside the callbacks because the second mount is compared with the directory of
    // the first.
    std::string root;
    mountFormatted([&] {
        root = rootOf();
        ASSERT_FALSE(root.empty());
        // The temporary stream closes at once, so this file shows later whether the volume was
        // formatted without itself keeping it in use.
        std::ofstream(fs::path(root) / "old.txt") << "old";
    });
    // Embedded, the first mount is already gone here, so there is no mounted volume for a separate
    // format command.
    if (GetParam() == Mode::Daemon) {
        {
            // The inner block sets how long the file stays open: both refusals need it open, and
            // the format after the block needs it closed.
            std::ofstream held(fs::path(root) / "held.txt");
            ASSERT_TRUE(held.is_open()) << "a file open on the volume";
            const ProgramResult refused = Run({"format", disk});
            EXPECT_EQ(refused.exitCode, 12) << refused.err;
            EXPECT_NE(refused.err.find("The volume of " + disk + " is in use: its file system is mounted at " + root +
                                       "; close the files open there"),
                      std::string::npos)
                << refused.err;
            const nlohmann::json parsed = nlohmann::json::parse(Run({"format", disk, "--json"}).out, nullptr, false);
            ASSERT_TRUE(parsed.is_object());
            EXPECT_EQ(parsed.value("error", ""), "in_use") << parsed.dump();
            EXPECT_EQ(parsed.value("exit_code", -1), 12) << parsed.dump();
            EXPECT_TRUE(fs::exists(fs::path(root) / "old.txt")) << "a refused format changes nothing";
        }
        // The same command as the refused one; only the open file has gone, so it must now
        // succeed.
        const ProgramResult formatted = Run({"format", disk});
        EXPECT_EQ(formatted.exitCode, 0) << formatted.err;
        EXPECT_EQ(rootOf(), root) << "mounted again on the same directory";
        EXPECT_FALSE(fs::exists(fs::path(root) / "old.txt"));
        EXPECT_FALSE(fs::exists(fs::path(root) / "held.txt"));
        // Gives the next `mount --format` something to erase, as old.txt is already gone in this
        // mode.
        std::ofstream(fs::path(root) / "new.txt") << "new";
        // The disk must be unmounted before mountFormatted can mount it again.
        ASSERT_EQ(Run({"unmount", disk}).exitCode, 0);
    }
    mountFormatted([&] {
        EXPECT_EQ(rootOf(), root);
        EXPECT_TRUE(fs::is_empty(root)) << "the files of the earlier file system are gone";
        // Only the daemon's mount needs this; embedded, stopping the process ends the mount.
        if (GetParam() == Mode::Daemon) {
            EXPECT_EQ(Run({"unmount", disk}).exitCode, 0);
        }
    });
}

// The second argument names the two runs, so a failure shows its mode and not just the index 0 or
// 1. GoogleTest accepts only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(BothModes, ExitCodeTest, ::testing::Values(Mode::Embedded, Mode::Daemon),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::Embedded ? "Embedded" : "ThroughTheDaemon";
                         });

}  // namespace
}  // namespace tools_test
