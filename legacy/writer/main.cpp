// legacy-disk-writer: writes an older-format disk from plain data.
//
//   legacy-disk-writer --output PATH (--input FILE | --size BYTES [--pattern P])
//                      [--block-size N] [--iterations N] [--id HEX32] [--letter X]
//                      [--password TEXT]
//
// The password comes from standard input (one line, not echoed) unless
// --password gives it; that option is meant for tests, as a command line is
// visible to other users of the machine.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "disk_data_source.h"
#include "format/legacy_disk_error.h"
#include "legacy_disk_writer.h"
#include "password_reader.h"

using namespace encryption::legacy_disk;

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

const char* const usage =
    "usage: legacy-disk-writer --output PATH (--input FILE | --size BYTES [--pattern zero|offset|byte:N])\n"
    "                          [--block-size N] [--iterations N] [--id HEX32] [--letter X] [--password TEXT]\n"
    "BYTES may end in K, M or G (binary units). The password is read from standard input unless given.\n";

// A mistake on the command line, answered with the usage text and its own exit code. An empty
// message, as --help throws, prints the usage alone.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a number with an optional K, M or G: "4K" becomes the digits "4" and the multiplier 1024,
// giving 4096. Base 0 also accepts a 0x prefix, so "0x10" is 16.
std::uint64_t ParseNumber(const std::string& text, const char* option) {
    std::uint64_t multiplier = 1;
    std::string digits = text;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K':
                multiplier = 1ull << 10;
                break;
            case 'M':
                multiplier = 1ull << 20;
                break;
            case 'G':
                multiplier = 1ull << 30;
                break;
            default:
                break;
        }
        // The multiplier differs from 1 only when a suffix was found, so plain digits keep their
        // last character.
        if (multiplier != 1) digits.pop_back();
    }
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(digits, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // Refuses a lone suffix, trailing characters and a leading minus, which stoull would accept
    // and wrap into a huge positive number.
    if (digits.empty() || used != digits.size() || digits.front() == '-') {
        throw UsageError(std::string(option) + " needs a number, not '" + text + "'");
    }
    return value * multiplier;
}

std::uint32_t ParseNumber32(const std::string& text, const char* option) {
    const std::uint64_t value = ParseNumber(text, option);
    // Tested after the suffix is applied, so "4G", which is 4294967296, is refused.
    if (value > 0xFFFFFFFFull) throw UsageError(std::string(option) + " is too large");
    return static_cast<std::uint32_t>(value);
}

DiskId ParseDiskId(const std::string& text) {
    DiskId id{};
    if (text.size() != 32) throw UsageError("--id needs 32 hexadecimal digits");
    // Each pair of digits makes one byte, in the order written: "0A" gives 10. The character check
    // comes first because stoul alone would accept a sign or a space, as in "+1".
    for (std::size_t index = 0; index < id.size(); ++index) {
        const std::string pair = text.substr(2 * index, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            throw UsageError("--id needs 32 hexadecimal digits");
        }
        id[index] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
    }
    return id;
}

char ParseLetter(const std::string& text) {
    // The cast matters because isalpha and toupper are undefined for negative char values. A small
    // letter is raised, as the writer accepts only 'A' to 'Z'.
    if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        throw UsageError("--letter needs one letter A to Z");
    }
    return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

// The password is kept apart from the other values so that it is held in SecureBytes and not in an
// ordinary string.
struct Arguments {
    std::map<std::string, std::string> values;
    std::optional<SecureBytes> password;

    bool Has(const std::string& name) const { return values.contains(name); }
    const std::string& Get(const std::string& name) const { return values.at(name); }
};

// Takes the arguments as pairs of name and value; whatever follows an option is its value, even if
// it starts with dashes. An option given twice keeps the last value. Rules between options are
// checked after the loop, so their order does not matter.
Arguments ParseArguments(int argc, char** argv) {
    static const char* const known[] = {"--output",     "--input",      "--size", "--pattern",
                                        "--block-size", "--iterations", "--id",   "--letter"};
    Arguments arguments;
    for (int index = 1; index < argc; ++index) {
        const std::string name = argv[index];
        if (name == "--help") throw UsageError("");
        if (index + 1 >= argc) throw UsageError(name + " needs a value");
        char* value = argv[++index];
        if (name == "--password") {
            SecureBytes password;
            // Reserves the full length first, so the bytes are not moved to a new buffer while
            // they are added.
            password.reserve(std::strlen(value));
            for (const char* character = value; *character; ++character) {
                password.push_back(static_cast<std::uint8_t>(*character));
            }
            arguments.password = std::move(password);
            std::memset(value, 0, std::strlen(value));  // keeps it out of later views of the command line
            continue;
        }
        bool isKnown = false;
        for (const char* option : known) isKnown = isKnown || name == option;
        if (!isKnown) throw UsageError("unknown option " + name);
        arguments.values[name] = value;
    }
    if (!arguments.Has("--output")) throw UsageError("--output is required");
    // Equal answers mean both or neither was given; exactly one must be.
    if (arguments.Has("--input") == arguments.Has("--size")) throw UsageError("give either --input or --size");
    if (arguments.Has("--pattern") && !arguments.Has("--size")) throw UsageError("--pattern goes with --size");
    return arguments;
}

// Options not given keep the defaults of LegacyDiskWriterOptions. Ranges the format sets are left
// to the writer's constructor.
LegacyDiskWriterOptions OptionsOf(const Arguments& arguments) {
    LegacyDiskWriterOptions options;
    if (arguments.Has("--block-size")) options.blockSize = ParseNumber32(arguments.Get("--block-size"), "--block-size");
    if (arguments.Has("--iterations"))
        options.iterations = ParseNumber32(arguments.Get("--iterations"), "--iterations");
    if (arguments.Has("--id")) options.diskId = ParseDiskId(arguments.Get("--id"));
    if (arguments.Has("--letter")) options.lastDriveLetter = ParseLetter(arguments.Get("--letter"));
    return options;
}

// With a file the size comes from the file itself; otherwise from --size, filled with zeros unless
// --pattern names something else.
std::unique_ptr<DiskDataSource> SourceOf(const Arguments& arguments) {
    if (arguments.Has("--input")) return DiskDataSource::FromFile(arguments.Get("--input"));
    const std::string pattern = arguments.Has("--pattern") ? arguments.Get("--pattern") : "zero";
    return DiskDataSource::FromPattern(pattern, ParseNumber(arguments.Get("--size"), "--size"));
}

std::string HexOf(const DiskId& id) {
    std::string text;
    // Two digits and the terminating null. The format keeps a leading zero, so each byte takes two
    // characters and --id can read the text back.
    char pair[3];
    for (const std::uint8_t byte : id) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

}  // namespace

// Options and source are checked before the password is asked for, so a mistyped option or a
// missing input file shows up before the user types anything. The output file is created later,
// inside Write.
int main(int argc, char** argv) {
    try {
        Arguments arguments = ParseArguments(argc, argv);
        const LegacyDiskWriter writer(OptionsOf(arguments));
        auto source = SourceOf(arguments);
        // Standard input is read only when --password was absent; an empty --password still counts
        // as given.
        const SecureBytes password =
            arguments.password ? std::move(*arguments.password) : ReadPasswordFromStandardInput();
        const LegacyDiskHeader header = writer.Write(arguments.Get("--output"), password, *source);
        std::cout << "Wrote " << arguments.Get("--output") << ": " << header.blockCount << " blocks of "
                  << header.blockSize << " bytes, disk id " << HexOf(header.diskId) << "\n";
        return 0;
    } catch (const UsageError& error) {
        if (*error.what()) std::cerr << "legacy-disk-writer: " << error.what() << "\n";
        std::cerr << usage;
        return exitUsage;
    } catch (const LegacyDiskError& error) {
        std::cerr << "legacy-disk-writer: " << error.what() << " (error " << error.WindowsError() << ")\n";
        return exitFailure;
    } catch (const std::exception& error) {
        std::cerr << "legacy-disk-writer: " << error.what() << "\n";
        return exitFailure;
    }
}
