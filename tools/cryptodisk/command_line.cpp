/*
 * Turns the words of the command line into an Invocation, or throws UsageError with a sentence for
 * the user. The constructor of CommandLine declares the options, with one subcommand for each row
 * of `commands`, and binds them to fields. Parse runs the CLI11 parser, settles help, version and
 * leftovers, and hands over to Build, which with BuildOptions checks the raw texts and fills the
 * Request. Unknown options and surplus paths are collected first and judged afterwards, so that
 * they are refused in this program's own wording.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <map>

#include "failure_message.h"
#include "program_version.h"
#include "volume_size.h"

namespace cryptodisk {
namespace {

struct CommandSpelling {
    const char* word;
    Command command;
    std::size_t paths;  // positional paths it takes
    const char* summary;
};

// The table feeds the parser, the lookup by word, the path count and CommandWord, so a new command
// starts with a row here. 'settings' and 'info' stand for two commands each: Build and
// BuildOptions turn them into VolumeInfo or SetSettings when the options ask for it.
constexpr CommandSpelling commands[] = {
    {"create", Command::Create, 1, "create a crypto disk of --size bytes"},
    {"mount", Command::Mount, 1, "mount the disk's volume (its files appear at --mountpoint or /media/USER/LABEL)"},
    {"unmount", Command::Unmount, 1, "unmount the volume of a disk or mount point (--force: even with files open)"},
    {"format", Command::Format, 1, "format the mounted volume with NTFS (Ctrl-C cancels the formatting)"},
    {"passwd", Command::ChangePassword, 1, "change the password"},
    {"rename", Command::Rename, 2, "rename an unmounted disk"},
    {"settings", Command::GetSettings, 1, "show the settings, or change the ones named"},
    {"info", Command::Info, 1, "tell whether PATH is a crypto disk and where it is mounted"},
    {"convert", Command::Convert, 1, "convert a disk of the older format into the current format"},
    {"delete", Command::Delete, 1, "delete the disk (asks for its password)"},
    {"list", Command::List, 0, "list every crypto disk mounted on this machine, by any process"},
};

std::string AbsolutePath(const std::string& path) {
    if (path.empty()) throw UsageError("An empty path names no file");
    // Resolves against the current directory of this process, so the request does not depend on
    // the directory of the one that carries it out. From /home/u, '../a/./b' becomes /home/a/b.
    // The '..' is folded by text alone: the file need not exist, and symbolic links are not
    // followed.
    return std::filesystem::absolute(path).lexically_normal().string();
}

// Takes 'D' and 'D:' alike, and quotes the text as typed when it refuses it. The result is never
// 0, which a Request uses for a letter not named.
char16_t ParseLetter(const std::string& text) {
    std::string letter = text;
    if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
    const char16_t parsed = letter.size() == 1 ? DriveLetter(letter[0]) : 0;
    if (!parsed) throw UsageError("'" + text + "' is not a drive letter (A to Z)");
    return parsed;
}

// This text repeats rules that code elsewhere carries out: the range D to Y, for instance, is the
// loop in RequestExecutor::DefaultLetter. A change there has to be made here as well.
const char* globalFooter = R"(Where the work is done: by the cryptodiskd daemon when it answers at its socket
(/run/cryptodisk/cryptodiskd.sock, or $CRYPTODISK_SOCKET), else in this command.
  --socket PATH   send the command to the cryptodiskd daemon listening at PATH; it acts with your
                  identity, and a volume it mounts stays mounted after this command ends
  --embedded      run the crypto disk module inside this command (root only for 'mount'). 'mount'
                  then stays in the foreground, keeps the volume mounted until Ctrl-C or SIGTERM
                  and unmounts it cleanly before it exits; 'cryptodisk unmount PATH' from another
                  terminal asks it to.

Mount points: 'mount --mountpoint DIR' puts the volume's files on DIR, an empty directory of yours;
without it they appear at /media/USER/LABEL (LABEL: the disk's file name without extension), made
for the mount and removed after it. The volume belongs to the user who mounted it: nobody else may
list, read or change its files. Without --letter the disk's last letter is used when it is free,
else the first free one from D to Y. 'cryptodisk list' shows every mounted disk of the machine.

Passwords are asked for on the terminal without echo. With --password-stdin they are read from
standard input instead, one line each (passwd: the old, then the new password). They are never
taken from the command line.

'cryptodisk help COMMAND' or 'cryptodisk COMMAND --help' tells more about one command.
)";

std::string SizeHelp() {
    // The size in words follows minimumFormattableSize, but '(2M)' is a literal and has to be
    // changed along with that constant.
    return "the size of the disk: bytes, or a number with K, M, G or T; at least " +
           SizeInWords(minimumFormattableSize) + " (2M), the smallest that NTFS can be formatted on";
}

std::string VersionText() { return std::string("cryptodisk ") + ProgramVersion() + "\n"; }

const char* commandFooter = "The global options (--socket, --password-stdin, --json, ...) are listed by "
                            "'cryptodisk --help'.";

// What the parser fills in; turned into an Invocation once parsing is done.
struct Values {
    // An empty string stands for an option not given, and Build relies on that. Options that need
    // no further check are bound to the Invocation directly instead.
    std::string socket, stateDirectory, size, letter, volume, autoActivation, lastLetter, helpTopic;
    std::string path, newPath;
    std::string mountPoint;
    bool embedded = false, version = false, force = false;
};

// Good for one parse: the options are bound to values_ and invocation_ of this very object, and
// Parse moves invocation_ out.
class CommandLine {
public:
    CommandLine() : app_("Creates, mounts, re-keys, converts and deletes crypto disks.", "cryptodisk") {
        // Both settings come before the subcommands are added, because CLI11 hands them down to a
        // subcommand when it is created. Fallthrough lets a global option stand after the command,
        // as in 'mount disk --json'; allow_extras keeps unknown words for Parse to judge instead
        // of throwing.
        app_.fallthrough();
        app_.allow_extras();
        app_.add_flag("--version", values_.version, "print the version and exit");
        app_.add_option("--socket", values_.socket, "talk to the cryptodiskd daemon listening at PATH")
            ->type_name("PATH");
        app_.add_flag("--embedded", values_.embedded, "run the crypto disk module inside this command");
        app_.add_option("--state-dir", values_.stateDirectory, "embedded: where the host keeps its state")
            ->type_name("DIR");
        app_.add_flag("--password-stdin", invocation_.passwordFromStandardInput,
                      "read passwords from standard input, one line each");
        app_.add_option("--tries", invocation_.tries, "attempts for a wrong password at a terminal (default 3)")
            ->type_name("N")
            ->check(CLI::Range(1u, 100u));
        app_.add_flag("--json", invocation_.json, "tell the outcome as one JSON object on standard output");
        app_.add_flag("--verbose", invocation_.verbose, "add the numeric result code to failure sentences");
        for (const CommandSpelling& spelling : commands) AddCommand(spelling);
        CLI::App* help = app_.add_subcommand("help", "tell more about one command");
        help->add_option("COMMAND", values_.helpTopic, "the command to explain")->type_name("");
        help->footer(commandFooter);
        app_.footer(std::string(globalFooter) + "\n" + ExitCodeTable());
    }

    Invocation Parse(const std::vector<std::string>& arguments) {
        // CLI11 takes a vector of words in reverse order, as it consumes them from the back.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        try {
            app_.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            // CallForHelp derives from ParseError, so its handler has to come first, or --help
            // would end as a usage error. After a command, help() explains that command, as in
            // 'mount --help'.
            invocation_.text = app_.help();
            return std::move(invocation_);
        } catch (const CLI::ParseError& error) {
            throw UsageError(error.what());
        }
        // Comes before the checks on the command, so '--version' works without one.
        if (values_.version) {
            invocation_.text = VersionText();
            return std::move(invocation_);
        }
        const std::vector<CLI::App*> chosen = app_.get_subcommands();
        if (!chosen.empty() && chosen.front()->get_name() == "help") {
            // "help mount" selects both subcommands; the second is the topic.
            const std::string topic = chosen.size() > 1 ? chosen[1]->get_name() : values_.helpTopic;
            invocation_.text = HelpOf(topic);
            return std::move(invocation_);
        }
        const std::vector<std::string> leftover = app_.remaining(true);
        if (chosen.empty()) {
            if (!leftover.empty() && leftover.front().rfind("-", 0) != 0)
                throw UsageError("Unknown command '" + leftover.front() + "'");
            if (!leftover.empty()) throw UsageError("Unknown option " + leftover.front());
            throw UsageError("Name a command; 'cryptodisk --help' lists them");
        }
        const CommandSpelling& spelling = SpellingOf(chosen.front()->get_name());
        // A second command word, as in 'mount disk list', is selected as a subcommand and does not
        // show up among the leftovers; it is reported as a surplus path.
        if (chosen.size() > 1) throw UsageError(PathCountSentence(spelling));
        // Leftovers are judged before Build, so a mistyped option is named first and not hidden
        // behind a complaint about a missing path or size.
        CheckLeftovers(*chosen.front(), spelling, leftover);
        Build(spelling);
        return std::move(invocation_);
    }

private:
    void AddCommand(const CommandSpelling& spelling) {
        CLI::App* sub = app_.add_subcommand(spelling.word, spelling.summary);
        sub->allow_extras();
        sub->footer(commandFooter);
        // The subcommands share values_.path, which works because Parse accepts just one of them.
        // The path is not marked as required, since 'info --volume X' goes without it; Build makes
        // that check.
        if (spelling.paths > 0) sub->add_option("PATH", values_.path, "the crypto disk")->type_name("");
        switch (spelling.command) {
            case Command::Create:
                sub->add_option("--size", values_.size, SizeHelp())->type_name("SIZE");
                sub->add_option("--auto-activation", values_.autoActivation, "mount it automatically")
                    ->type_name("on|off");
                sub->add_flag("--sparse", invocation_.sparse,
                              "allow a size above the free space of the file system that will hold the disk");
                break;
            case Command::Mount:
                sub->add_option("--letter", values_.letter,
                                "the drive letter (default: the disk's last one when free, else the first free)")
                    ->type_name("X");
                sub->add_option("--mountpoint", values_.mountPoint,
                                "put the volume's files on DIR, an empty directory of yours")
                    ->type_name("DIR");
                sub->add_flag("--format", invocation_.formatAfterMount, "format the volume with NTFS right after");
                break;
            case Command::Unmount:
                sub->add_flag("--force", values_.force, "unmount even with files open on the volume");
                break;
            case Command::Rename:
                sub->add_option("NEWPATH", values_.newPath, "the new name of the disk")->type_name("");
                break;
            case Command::GetSettings:
                sub->add_option("--auto-activation", values_.autoActivation, "mount it automatically")
                    ->type_name("on|off");
                sub->add_option("--last-letter", values_.lastLetter, "the drive letter it was mounted at last")
                    ->type_name("X|none");
                break;
            case Command::Info:
                sub->add_option("--volume", values_.volume, "tell which crypto disk backs the volume at letter X")
                    ->type_name("X");
                break;
            default:
                break;
        }
    }

    std::string HelpOf(const std::string& topic) {
        // App::help would explain the selected subcommand, "help" itself.
        if (topic.empty()) return app_.get_formatter()->make_help(&app_, "cryptodisk", CLI::AppFormatMode::Normal);
        if (topic == "help") return app_.get_subcommand("help")->help("cryptodisk");
        // Called for its exception alone: an unknown topic becomes a UsageError here, where
        // get_subcommand would throw an error of CLI11. 'help' has no row in the table, hence the
        // case above.
        SpellingOf(topic);
        return app_.get_subcommand(topic)->help("cryptodisk");
    }

    static const CommandSpelling& SpellingOf(const std::string& word) {
        for (const CommandSpelling& candidate : commands)
            if (word == candidate.word) return candidate;
        throw UsageError("Unknown command '" + word + "'");
    }

    // Options of another command, or unknown ones, and surplus paths.
    void CheckLeftovers(const CLI::App& chosen, const CommandSpelling& spelling,
                        const std::vector<std::string>& leftover) {
        if (leftover.empty()) return;
        const std::string& first = leftover.front();
        if (first.rfind("-", 0) == 0 && first.size() > 1) {
            // Cuts off an attached value, so '--letter=D' is looked up as '--letter'. The search
            // through the other commands lets 'unmount --size' answer that --size belongs to
            // 'create'; for --auto-activation under 'mount' it names both 'create' and 'settings'.
            const std::string name = first.substr(0, first.find('='));
            std::string owners;
            for (const CommandSpelling& other : commands)
                if (app_.get_subcommand(other.word)->get_option_no_throw(name))
                    owners += std::string(owners.empty() ? "" : " and ") + "'" + other.word + "'";
            if (!owners.empty()) throw UsageError(name + " belongs to " + owners);
            throw UsageError("Unknown option " + name + "; 'cryptodisk " + chosen.get_name() + " --help' lists them");
        }
        throw UsageError(PathCountSentence(spelling));
    }

    static std::string PathCountSentence(const CommandSpelling& spelling) {
        if (spelling.paths == 0) return std::string("'") + spelling.word + "' takes no path";
        return std::string("'") + spelling.word + "' takes " + std::to_string(spelling.paths) +
               (spelling.paths == 1 ? " path" : " paths");
    }

    void Build(const CommandSpelling& spelling) {
        Request& request = invocation_.request;
        request.command = spelling.command;
        if (values_.embedded && !values_.socket.empty())
            throw UsageError("--embedded and --socket exclude each other");
        invocation_.socketPath = values_.socket;
        invocation_.embedded = values_.embedded;
        if (!values_.stateDirectory.empty()) invocation_.stateDirectory = AbsolutePath(values_.stateDirectory);
        // With --volume the letter takes the place of the path, so the command becomes VolumeInfo
        // and the path checks and BuildOptions are skipped.
        if (request.command == Command::Info && !values_.volume.empty()) {
            if (!values_.path.empty()) throw UsageError("'info --volume X' takes no path");
            request.command = Command::VolumeInfo;
            request.letter = ParseLetter(values_.volume);
            return;
        }
        // 'list' ends here, once the socket, embedded and state directory options have been taken
        // over.
        if (spelling.paths == 0) return;
        if (values_.path.empty() || (spelling.paths == 2 && values_.newPath.empty()))
            throw UsageError(PathCountSentence(spelling));
        request.path = AbsolutePath(values_.path);
        if (spelling.paths == 2) request.newPath = AbsolutePath(values_.newPath);
        BuildOptions();
    }

    void BuildOptions() {
        Request& request = invocation_.request;
        if (!values_.autoActivation.empty()) {
            if (values_.autoActivation == "on")
                request.autoActivation = AutoActivationChange::On;
            else if (values_.autoActivation == "off")
                request.autoActivation = AutoActivationChange::Off;
            else
                throw UsageError("--auto-activation takes 'on' or 'off'");
        }
        if (!values_.lastLetter.empty()) {
            // 'none' forgets the stored letter and a letter replaces it; with the option left out,
            // the stored one stays.
            if (values_.lastLetter == "none") {
                request.lastLetterChange = LastLetterChange::Clear;
            } else {
                request.lastLetterChange = LastLetterChange::Set;
                request.lastLetter = ParseLetter(values_.lastLetter);
            }
        }
        // Has to follow the two blocks above, whose results it reads. 'settings' without options
        // stays a plain read; naming either option turns it into a write, with the other field
        // left at Keep.
        if (request.command == Command::GetSettings && (request.autoActivation != AutoActivationChange::Keep ||
                                                        request.lastLetterChange != LastLetterChange::Keep))
            request.command = Command::SetSettings;
        if (request.command == Command::Create) {
            if (values_.size.empty()) throw UsageError("'create' needs --size (for example --size 64M)");
            request.size = ParseSize(values_.size);
            CheckFormattable(request.size);
        }
        if (request.command == Command::Mount) {
            if (!values_.letter.empty()) request.letter = ParseLetter(values_.letter);
            if (!values_.mountPoint.empty()) request.mountPoint = AbsolutePath(values_.mountPoint);
        }
        request.force = values_.force;
    }

    CLI::App app_;
    Values values_;
    Invocation invocation_;
};

}  // namespace

// Splits the text after its leading digits and shifts by the unit: '64M' is 64 << 20, or 67108864.
// Units are powers of 1024 and may be in lower case. '64MB' and '1.5G' are refused, because what
// follows the digits must be nothing or one known letter.
std::uint64_t ParseSize(const std::string& text) {
    static const std::map<char, unsigned> shifts = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string unit = text.substr(digits);
    const bool unitKnown = unit.empty() || (unit.size() == 1 && shifts.count(char(std::toupper(unit[0]))));
    // At most nineteen digits keep stoull in range: 9999999999999999999 is below the 64-bit
    // maximum of 18446744073709551615, whereas twenty digits could exceed it and throw
    // std::out_of_range instead of UsageError.
    if (digits == 0 || digits > 19 || !unitKnown) throw UsageError("'" + text + "' is not a size (for example 64M)");
    const std::uint64_t number = std::stoull(text.substr(0, digits));
    const unsigned shift = unit.empty() ? 0 : shifts.at(char(std::toupper(unit[0])));
    if (number == 0) throw UsageError("A crypto disk needs a size above zero");
    // Compared before the shift, which would silently drop the high bits. With T the largest
    // number is 16777215, as 16777216T would be exactly 2 to the power of 64.
    if (number > (std::numeric_limits<std::uint64_t>::max() >> shift)) throw UsageError("'" + text + "' is too large");
    return number << shift;
}

Invocation ParseCommandLine(const std::vector<std::string>& arguments) { return CommandLine().Parse(arguments); }

// Reads the table backwards. The three commands tested first have no row of their own and answer
// with the word they belong to. A command found nowhere gives an empty string, not null.
const char* CommandWord(Command command) {
    if (command == Command::SetSettings) return "settings";
    if (command == Command::VolumeInfo) return "info";
    if (command == Command::CancelFormat) return "format";
    for (const CommandSpelling& spelling : commands)
        if (spelling.command == command) return spelling.word;
    return "";
}

// Searches the raw words, so it has an answer even for a command line that ParseCommandLine
// refuses.
bool AsksForJson(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
}

// 'help' without a topic reaches HelpOf with an empty string, which selects the general help.
std::string UsageText() { return CommandLine().Parse({"help"}).text; }

}  // namespace cryptodisk
