// The manual pages and the shell completion against the programs themselves:
// the pages are well-formed roff and carry the programs' version, every
// command and option the help lists is described, every exit code of the one
// table is documented, and the completion, run in bash as the shell runs it,
// offers every command and option the help lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "failure_message.h"
#include "program_runner.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;

// Runs the built programs and holds their help texts, version and JSON output against the manual
// sources and the bash completion. Help captures a text, OptionsOf and CommandsOf parse it into
// names, and those names are then looked up through Follows and HasEntry in a page, or in what
// Completions gets back from a bash child. The JSON test instead gathers names from real command
// output, so its commands depend on their order. Tests that need groff or bash-completion skip
// where it is absent.
const char* bashCompletion = "/usr/share/bash-completion/bash_completion";

// An unreadable file gives an empty string, not an error, so a wrong path shows up only when a
// caller's search fails.
std::string Contents(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string Help(const std::string& program, const std::vector<std::string>& arguments) {
    const ProgramResult help = RunProgram(program, arguments);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value;
    // after a failure the caller still gets whatever was printed.
    EXPECT_EQ(help.exitCode, 0) << help.err;
    return help.out;
}

// The long options of the "Options:" section of a help text: the lines that
// start with "--name" or "-x,--name".
std::set<std::string> OptionsOf(const std::string& help) {
    std::set<std::string> options;
    // Without a "Subcommands:" section, find gives npos and substr keeps the whole text, so the
    // help of a single command is parsed the same way.
    std::istringstream lines(help.substr(0, help.find("\nSubcommands:")));
    for (std::string line; std::getline(lines, line);) {
        std::size_t start = line.find_first_not_of(' ');
        // Option lines are indented: text at column 0 is a heading or prose, and npos means a
        // blank line.
        if (start == 0 || start == std::string::npos) continue;
        // Steps over a short form: in "  -x,--name" start moves from 2 to 5, where "--name"
        // begins.
        if (line.compare(start, 1, "-") == 0 && line.compare(start + 2, 1, ",") == 0) start += 3;
        if (line.compare(start, 2, "--") != 0) continue;
        // The name ends at the first character that is neither a lower-case letter nor a hyphen,
        // so "--size TEXT" gives "--size". If nothing follows the name, end is npos and substr
        // runs to the end of the line.
        const std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", start + 2);
        options.insert(line.substr(start, end - start));
    }
    options.erase("--help");
    return options;
}

// The first words of the "Subcommands:" section: every command.
std::vector<std::string> CommandsOf(const std::string& help) {
    std::vector<std::string> commands;
    const std::size_t start = help.find("\nSubcommands:\n");
    if (start == std::string::npos) return commands;
    // 14 is the length of "\nSubcommands:\n", so reading begins at the first command line.
    std::istringstream lines(help.substr(start + 14));
    // The section ends at the first empty line. Each line before it counts as a command, so the
    // help must keep a command and its description on one line.
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::istringstream words(line);
        std::string word;
        if (words >> word) commands.push_back(word);
    }
    return commands;
}

// Roff spells a hyphen "\-".
std::string Roff(const std::string& text) {
    std::string spelled;
    // "--state-dir" becomes "\-\-state\-dir". Both branches build a std::string because the
    // conditional needs one common type.
    for (char character : text) spelled += character == '-' ? std::string("\\-") : std::string(1, character);
    return spelled;
}

// Whether `text` holds `word` right after one of `before` and right before a
// character that cannot continue a name.
bool Follows(const std::string& text, const std::vector<std::string>& before, const std::string& word) {
    for (const std::string& prefix : before) {
        const std::string wanted = prefix + word;
        // The search resumes one character on after a match that turns out to be part of a longer
        // name, so a later whole occurrence is still found.
        for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
            const std::size_t next = at + wanted.size();
            // The end of the text counts as a boundary too. "info" before a space or a newline
            // matches, "information" does not.
            if (next == text.size() || std::string(" \"\n\\,.)").find(text[next]) != std::string::npos) return true;
        }
    }
    return false;
}

// Whether the page has an entry tagged with `word` in bold: ".B word" or
// ".BI "word ..."".
bool HasEntry(const std::string& manual, const std::string& word) {
    // The leading newline ties the macro to the start of a line, so a mention in running text is
    // no entry. The word goes through Roff because the page source spells its hyphens that way.
    return Follows(manual, {"\n.B ", "\n.BI ", "\n.B \"", "\n.BI \""}, Roff(word));
}

// What the completion offers for the command line `words`, the last one
// being the word under the cursor, as bash with bash-completion asks it.
std::set<std::string> Completions(const std::vector<std::string>& words) {
    // The same words are needed twice: quoted for the COMP_WORDS array and joined by spaces for
    // COMP_LINE. For {"cryptodisk", ""} the line is "cryptodisk " with its trailing space, the
    // cursor standing on a new word. A word must not contain a single quote, which would end the
    // quoting in the script.
    std::string array, line;
    for (const std::string& word : words) {
        array += " '" + word + "'";
        line += (line.empty() ? "" : " ") + word;
    }
    // Bash sets the COMP_ variables only during a real completion, so the script assigns them
    // before it calls the function directly. COMP_CWORD is the index of the last word, so `words`
    // must not be empty.
    const std::string script = std::string("source ") + bashCompletion + "; source '" + CRYPTODISK_COMPLETION +
                               "'; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                               "; COMP_LINE='" + line + "'; COMP_POINT=${#COMP_LINE}; _cryptodisk cryptodisk; " +
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The user's startup files are kept out. The exit code is that of the closing printf, so a
    // completion function that fails shows up as missing offers and not here.
    const ProgramResult result = RunProgram("/bin/bash", {"--norc", "--noprofile", "-c", script});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::set<std::string> offered;
    std::istringstream lines(result.out);
    // With an empty COMPREPLY printf still prints one bare newline; dropping empty lines turns
    // that into an empty set.
    for (std::string entry; std::getline(lines, entry);)
        if (!entry.empty()) offered.insert(entry);
    return offered;
}

TEST(DocumentationTest, ManualPagesAreWellFormedAndCarryTheProgramsVersion) {
    if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "needs groff (Debian: groff-base)";
    const std::string version = Help(CRYPTODISK_PATH, {"--version"});
    for (const std::string page : {CRYPTODISK_MANUAL, CRYPTODISKD_MANUAL}) {
        // -t runs tbl, -ww turns on all warnings and -z suppresses the formatted page, so only
        // diagnostics remain. Warnings need not change the exit code, hence the separate check of
        // err.
        const ProgramResult checked = RunProgram("/usr/bin/groff", {"-t", "-man", "-ww", "-z", page});
        EXPECT_EQ(checked.exitCode, 0) << page;
        EXPECT_EQ(checked.err, "") << page << " has roff warnings";
        if (::access("/usr/bin/man", X_OK) == 0) {
            // As a reader sees it on a terminal of 80 columns: tables that fit.
            const ProgramResult shown = RunProgram("/usr/bin/env", {"MANWIDTH=80", "man", "--warnings", "-l", page});
            EXPECT_EQ(shown.exitCode, 0) << page;
            EXPECT_EQ(shown.err, "") << page << " at 80 columns";
        }
        const std::string manual = Contents(page);
        // groff was told to run tbl above, whereas man takes its preprocessors from the first
        // line, so a missing request would not show in the groff run.
        if (manual.find("\n.TS\n") != std::string::npos) {
            // rfind with position 0 can match only at the very start, which makes it a starts-with
            // test.
            EXPECT_EQ(manual.rfind("'\\\" t\n", 0), 0u)
                << page << " has a table and must ask for tbl on its first line";
        }
        // Takes what stands between the first space and the newline: in "cryptodisk 1.4\n" these
        // are at 10 and 14, so 3 characters from 11 give "1.4".
        const std::string versionWords =
            version.substr(version.find(' ') + 1, version.find('\n') - version.find(' ') - 1);
        // The closing quote is part of the search, so "1.4" is not satisfied by a page that says
        // "1.4.1".
        EXPECT_NE(manual.find("\"cryptodisk " + versionWords + "\""), std::string::npos)
            << page << " does not name version " << versionWords;
    }
}

TEST(DocumentationTest, TheManualListsEveryExitCode) {
    const std::string manual = Contents(CRYPTODISK_MANUAL);
    ASSERT_FALSE(manual.empty()) << CRYPTODISK_MANUAL;
    std::size_t count = 0;
    // The call sets count, which bounds the loop below, so it must come first.
    const cryptodisk::FailureClass* classes = cryptodisk::FailureClasses(count);
    for (std::size_t index = 0; index < count; ++index) {
        // Number and name are matched with the tabs of the table source, so changing the separator
        // in the manual breaks this test. The tab after the name keeps a longer name from passing
        // for a shorter one.
        const std::string row = std::to_string(classes[index].exitCode) + "\t" + classes[index].name + "\t";
        EXPECT_NE(manual.find(row), std::string::npos) << "the manual's exit status table lacks: " << row;
    }
}

TEST(DocumentationTest, TheManualsDescribeEveryCommandAndOptionTheHelpLists) {
    const std::string manual = Contents(CRYPTODISK_MANUAL);
    const std::string help = Help(CRYPTODISK_PATH, {"--help"});
    const std::vector<std::string> commands = CommandsOf(help);
    // Guards the loops below, which would pass without checking anything if the help could no
    // longer be parsed.
    ASSERT_GE(commands.size(), 10u) << help;
    for (const std::string& option : OptionsOf(help))
        EXPECT_TRUE(HasEntry(manual, option)) << "global option " << option << " has no entry in cryptodisk(1)";
    for (const std::string& command : commands) {
        // A command needs a tagged entry of its own, like a global option; an option of a command
        // need only occur somewhere in the page.
        EXPECT_TRUE(HasEntry(manual, command)) << command << " has no entry in cryptodisk(1)";
        for (const std::string& option : OptionsOf(Help(CRYPTODISK_PATH, {"help", command})))
            EXPECT_NE(manual.find(Roff(option)), std::string::npos) << command << " " << option << " is not described";
    }
    const std::string daemonManual = Contents(CRYPTODISKD_MANUAL);
    for (const std::string& option : OptionsOf(Help(CRYPTODISKD_PATH, {"--help"})))
        EXPECT_NE(daemonManual.find(Roff(option)), std::string::npos)
            << option << " is not described in cryptodiskd(8)";
}

// Every member name in a JSON value, also of objects inside arrays.
void CollectMembers(const nlohmann::json& value, std::set<std::string>& members) {
    // Names from every depth land in one flat set; plain values add nothing and end the recursion.
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            members.insert(name);
            CollectMembers(member, members);
        }
    } else if (value.is_array()) {
        for (const nlohmann::json& element : value) CollectMembers(element, members);
    }
}

TEST(DocumentationTest, TheManualDescribesEveryMemberOfTheJsonOutput) {
    const fs::path directory = fs::temp_directory_path() / ("cryptodisk-json-manual-" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would still hold its disk, and
    // create refuses a path that exists.
    fs::remove_all(directory);
    fs::create_directories(directory);
    const std::string disk = (directory / "vault.cd").string(), renamed = (directory / "renamed.cd").string();
    // Each command builds on those before it: rename takes vault.cd away, so the second info
    // fails, and passwd reads the old and then the new password, so delete must give "second".
    // Together they yield both success and error objects.
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        {{"create", disk, "--size", "4M"}, "secret\n"},
        {{"info", disk}, ""},
        {{"settings", disk, "--auto-activation", "on"}, ""},
        {{"rename", disk, renamed}, ""},
        {{"passwd", renamed}, "secret\nsecond\n"},
        {{"list"}, ""},
        {{"info", disk}, ""},  // a failure: it is gone
        {{"--no-such-option"}, ""},
        {{"delete", renamed}, "second\n"},
    };
    std::set<std::string> members;
    for (const auto& [words, input] : commands) {
        std::vector<std::string> arguments = {"--embedded", "--json", "--password-stdin", "--state-dir",
                                              (directory / "state").string()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const ProgramResult result = RunProgram(CRYPTODISK_PATH, arguments, {input, std::nullopt});
        // The last argument turns exceptions off: output that is not JSON gives a discarded value,
        // which the is_object check reports. The exit code is not checked, since two of the
        // commands are meant to fail.
        const nlohmann::json object = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << words[0] << ": " << result.out << result.err;
        CollectMembers(object, members);
    }
    fs::remove_all(directory);
    // Makes sure the commands reached the various shapes of output; otherwise the comparison below
    // could pass on a handful of names.
    for (const char* expected : {"error", "result", "settings", "new_path", "changed", "crypto_disk"})
        EXPECT_TRUE(members.count(expected)) << expected << " was not produced; the commands above changed";

    const std::string manual = Contents(CRYPTODISK_MANUAL);
    // Searching from start + 4 skips the section's own ".SH". If it is the last section, end is
    // npos and substr takes the rest of the page.
    const std::size_t start = manual.find(".SH JSON OUTPUT"), end = manual.find(".SH", start + 4);
    ASSERT_NE(start, std::string::npos);
    const std::string section = manual.substr(start, end - start);
    for (const std::string& member : members) {
        // The prefixes cover bold macros, inline bold and a name after a quoted separator in a .BR
        // line. Roff is not applied, as the member names use underscores and not hyphens.
        EXPECT_TRUE(Follows(section, {".B ", ".BR ", "\\fB", "\" "}, member))
            << "JSON member " << member << " is not in cryptodisk(1)";
    }
}

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (::access(bashCompletion, R_OK) != 0) GTEST_SKIP() << "needs bash-completion (Debian: bash-completion)";
    }
};

TEST_F(CompletionTest, OffersEveryCommandAndOptionTheHelpLists) {
    const std::string help = Help(CRYPTODISK_PATH, {"--help"});
    // An empty last word asks for everything that may start there.
    const std::set<std::string> commandsOffered = Completions({"cryptodisk", ""});
    for (const std::string& command : CommandsOf(help))
        EXPECT_TRUE(commandsOffered.count(command)) << "command " << command << " is not completed";
    const std::set<std::string> globalOptions = OptionsOf(help);
    const std::set<std::string> globalsOffered = Completions({"cryptodisk", "--"});
    for (const std::string& option : globalOptions)
        EXPECT_TRUE(globalsOffered.count(option)) << "global option " << option << " is not completed";

    for (const std::string& command : CommandsOf(help)) {
        // help takes a command name as its argument, which the last check of this test covers.
        if (command == "help") continue;
        // After a global option with its value, as a user types it.
        const std::set<std::string> offered = Completions({"cryptodisk", "--socket", "/run/x.sock", command, "--"});
        for (const std::string& option : OptionsOf(Help(CRYPTODISK_PATH, {"help", command})))
            EXPECT_TRUE(offered.count(option)) << command << " " << option << " is not completed";
    }
    // Equality also rejects surplus offers: "unmount" contains "mou" but does not begin with it.
    EXPECT_EQ(Completions({"cryptodisk", "help", "mou"}), std::set<std::string>{"mount"});
}

TEST_F(CompletionTest, CompletesPathsAndTheValuesOfOptions) {
    const fs::path directory = fs::temp_directory_path() / ("cryptodisk-completion-" + std::to_string(::getpid()));
    fs::create_directories(directory / "state");
    // The temporary stream closes at the end of the statement, so the file exists before any
    // completion runs.
    std::ofstream(directory / "vault.cd").put('x');

    struct Case {
        std::vector<std::string> words;
        std::set<std::string> expected;
    };
    const std::string base = directory.string() + "/";
    // The base directory holds both vault.cd and state, so the --state-dir row shows that only
    // directories are offered there. Letters are typed in lower case and offered in upper case,
    // and "n" fits both the letter N and the word none.
    const Case cases[] = {
        {{"cryptodisk", "info", base + "va"}, {base + "vault.cd"}},
        {{"cryptodisk", "rename", base + "vault.cd", base + "v"}, {base + "vault.cd"}},
        {{"cryptodisk", "--state-dir", base}, {base + "state"}},
        {{"cryptodisk", "create", base + "new.cd", "--auto-activation", ""}, {"on", "off"}},
        {{"cryptodisk", "mount", base + "vault.cd", "--letter", "m"}, {"M"}},
        {{"cryptodisk", "settings", base + "vault.cd", "--last-letter", "n"}, {"N", "none"}},
    };
    for (const Case& entry : cases) {
        std::string line;
        for (const std::string& word : entry.words) line += word + " ";
        EXPECT_EQ(Completions(entry.words), entry.expected) << line;
    }
    fs::remove_all(directory);
}

}  // namespace
}  // namespace tools_test
