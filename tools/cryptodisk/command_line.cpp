#include "command_line.h"

#include <cctype>
#include <filesystem>
#include <limits>
#include <map>

namespace cryptodisk {
namespace {

struct CommandSpelling {
    const char* word;
    Command command;
    std::size_t paths;  // positional paths it takes
};

constexpr CommandSpelling commands[] = {
    {"create", Command::Create, 1},         {"mount", Command::Mount, 1},
    {"unmount", Command::Unmount, 1},       {"format", Command::Format, 1},
    {"passwd", Command::ChangePassword, 1}, {"rename", Command::Rename, 2},
    {"settings", Command::GetSettings, 1},  {"info", Command::Info, 1},
    {"convert", Command::Convert, 1},       {"delete", Command::Delete, 1},
};

std::string AbsolutePath(const std::string& path) {
    if (path.empty()) throw UsageError("An empty path names no file");
    return std::filesystem::absolute(path).lexically_normal().string();
}

char16_t ParseLetter(const std::string& text) {
    std::string letter = text;
    if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
    const char16_t parsed = letter.size() == 1 ? DriveLetter(letter[0]) : 0;
    if (!parsed) throw UsageError("'" + text + "' is not a drive letter (A to Z)");
    return parsed;
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    Invocation Parse() {
        std::vector<std::string> positional;
        for (index_ = 0; index_ < arguments_.size(); ++index_) {
            const std::string& argument = arguments_[index_];
            if (argument.size() > 1 && argument[0] == '-')
                Option(argument);
            else
                positional.push_back(argument);
        }
        if (invocation_.help) return std::move(invocation_);
        if (positional.empty()) throw UsageError("Name a command; 'cryptodisk --help' lists them");
        Positional(positional);
        Check();
        return std::move(invocation_);
    }

private:
    std::string Value(const std::string& option) {
        if (index_ + 1 >= arguments_.size()) throw UsageError(option + " needs a value");
        return arguments_[++index_];
    }

    void Option(const std::string& option) {
        Request& request = invocation_.request;
        if (option == "--help" || option == "-h")
            invocation_.help = true;
        else if (option == "--socket")
            invocation_.socketPath = Value(option);
        else if (option == "--embedded")
            embedded_ = true;
        else if (option == "--state-dir")
            invocation_.stateDirectory = AbsolutePath(Value(option));
        else if (option == "--password-stdin")
            invocation_.passwordFromStandardInput = true;
        else if (option == "--size")
            size_ = ParseSize(Value(option));
        else if (option == "--letter")
            request.letter = ParseLetter(Value(option));
        else if (option == "--volume")
            volume_ = ParseLetter(Value(option));
        else if (option == "--force")
            request.force = true;
        else if (option == "--format")
            invocation_.formatAfterMount = true;
        else if (option == "--auto-activation")
            autoActivation_ = Value(option);
        else if (option == "--last-letter")
            lastLetter_ = Value(option);
        else
            throw UsageError("Unknown option " + option);
    }

    void Positional(const std::vector<std::string>& positional) {
        const CommandSpelling* spelling = nullptr;
        for (const CommandSpelling& candidate : commands)
            if (positional[0] == candidate.word) spelling = &candidate;
        if (!spelling) throw UsageError("Unknown command '" + positional[0] + "'");
        Request& request = invocation_.request;
        request.command = spelling->command;
        std::size_t wanted = spelling->paths;
        if (request.command == Command::Info && volume_) {
            request.command = Command::VolumeInfo;
            request.letter = volume_;
            wanted = 0;
        }
        if (positional.size() - 1 != wanted)
            throw UsageError(std::string("'") + spelling->word + "' takes " + std::to_string(wanted) +
                             (wanted == 1 ? " path" : " paths"));
        if (wanted >= 1) request.path = AbsolutePath(positional[1]);
        if (wanted >= 2) request.newPath = AbsolutePath(positional[2]);
    }

    void Check() {
        Request& request = invocation_.request;
        if (embedded_ && !invocation_.socketPath.empty())
            throw UsageError("--embedded and --socket exclude each other");
        if (!autoActivation_.empty() && request.command != Command::Create && request.command != Command::GetSettings)
            throw UsageError("--auto-activation belongs to 'create' and 'settings'");
        if (!autoActivation_.empty()) {
            if (autoActivation_ == "on")
                request.autoActivation = AutoActivationChange::On;
            else if (autoActivation_ == "off")
                request.autoActivation = AutoActivationChange::Off;
            else
                throw UsageError("--auto-activation takes 'on' or 'off'");
        }
        if (!lastLetter_.empty()) {
            if (request.command != Command::GetSettings) throw UsageError("--last-letter belongs to 'settings'");
            if (lastLetter_ == "none") {
                request.lastLetterChange = LastLetterChange::Clear;
            } else {
                request.lastLetterChange = LastLetterChange::Set;
                request.lastLetter = ParseLetter(lastLetter_);
            }
        }
        if (request.command == Command::GetSettings && (request.autoActivation != AutoActivationChange::Keep ||
                                                        request.lastLetterChange != LastLetterChange::Keep))
            request.command = Command::SetSettings;
        if (request.command == Command::Create) {
            if (size_ == 0) throw UsageError("'create' needs --size (for example --size 64M)");
            request.size = size_;
        } else if (size_ != 0) {
            throw UsageError("--size belongs to 'create'");
        }
        if (request.command == Command::Mount && request.letter == 0)
            throw UsageError("'mount' needs --letter (for example --letter M)");
        if (request.command != Command::Mount && request.command != Command::VolumeInfo && request.letter != 0)
            throw UsageError("--letter belongs to 'mount'");
        if (request.force && request.command != Command::Unmount) throw UsageError("--force belongs to 'unmount'");
        if (invocation_.formatAfterMount && request.command != Command::Mount)
            throw UsageError("--format belongs to 'mount'");
        if (volume_ && request.command != Command::VolumeInfo) throw UsageError("--volume belongs to 'info'");
    }

    const std::vector<std::string>& arguments_;
    std::size_t index_ = 0;
    Invocation invocation_;
    bool embedded_ = false;
    std::uint64_t size_ = 0;
    char16_t volume_ = 0;
    std::string autoActivation_;
    std::string lastLetter_;
};

}  // namespace

std::uint64_t ParseSize(const std::string& text) {
    static const std::map<char, unsigned> shifts = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string unit = text.substr(digits);
    const bool unitKnown = unit.empty() || (unit.size() == 1 && shifts.count(char(std::toupper(unit[0]))));
    if (digits == 0 || digits > 19 || !unitKnown) throw UsageError("'" + text + "' is not a size (for example 64M)");
    const std::uint64_t number = std::stoull(text.substr(0, digits));
    const unsigned shift = unit.empty() ? 0 : shifts.at(char(std::toupper(unit[0])));
    if (number == 0) throw UsageError("A crypto disk needs a size above zero");
    if (number > (std::numeric_limits<std::uint64_t>::max() >> shift)) throw UsageError("'" + text + "' is too large");
    return number << shift;
}

Invocation ParseCommandLine(const std::vector<std::string>& arguments) { return Parser(arguments).Parse(); }

const char* UsageText() {
    return R"(Usage: cryptodisk [--socket PATH | --embedded] [--password-stdin] [--state-dir DIR] COMMAND ...

Commands:
  create PATH --size SIZE [--auto-activation on|off]
                           create a crypto disk with a volume of SIZE bytes (K, M, G, T suffixes)
  mount PATH --letter X [--format]
                           mount the disk's volume at drive letter X (--format: format it right after)
  unmount PATH [--force]   unmount the volume (--force: even with files open on it)
  format PATH              format the mounted volume with NTFS (Ctrl-C cancels the formatting)
  passwd PATH              change the password
  rename PATH NEWPATH      rename an unmounted disk
  settings PATH [--auto-activation on|off] [--last-letter X|none]
                           show the settings, or change the ones named
  info PATH                tell whether PATH is a crypto disk and where it is mounted
  info --volume X          tell which crypto disk backs the volume at letter X
  convert PATH             convert a disk of the older format into the current format
  delete PATH              delete the disk (asks for its password)

Where the work is done:
  --socket PATH   send the command to the cryptodiskd daemon listening at PATH; it acts with your
                  identity, and a volume it mounts stays mounted after this command ends
  --embedded      (the default without --socket) run the crypto disk module inside this command.
                  Only this process knows what it mounted: 'mount' then stays in the foreground,
                  keeps the volume mounted until Ctrl-C or SIGTERM and unmounts it cleanly before
                  it exits; 'unmount', 'format' and 'info' know no volume of another process.

Passwords are asked for on the terminal without echo. With --password-stdin they are read from
standard input instead, one line each (passwd: the old, then the new password). They are never
taken from the command line.

Exit codes: 0 done, 1 failed, 2 bad usage, 3 wrong password, 4 disk locked after too many wrong
passwords, 5 no such file or not a crypto disk, 6 busy / already mounted / not mounted / exists,
7 permission denied, 8 not available in this build, 9 daemon not reachable.
)";
}

}  // namespace cryptodisk
