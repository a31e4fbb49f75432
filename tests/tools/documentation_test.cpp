// The manual pages and the shell completion against the programs themselves:
// every exit code of the one table is documented, and every option a
// command's help lists is completed and described.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "failure_message.h"
#include "program_runner.h"

namespace tools_test {
namespace {

std::string Contents(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The long options that `cryptodisk COMMAND --help` lists.
std::set<std::string> OptionsInHelp(const std::string& command) {
    const ProgramResult help = RunProgram(CRYPTODISK_PATH, {command, "--help"});
    std::set<std::string> options;
    const std::regex option(R"((--[a-z][a-z-]*))");
    for (std::sregex_iterator match(help.out.begin(), help.out.end(), option), end; match != end; ++match)
        options.insert((*match)[1]);
    options.erase("--help");
    return options;
}

TEST(DocumentationTest, TheManualListsEveryExitCode) {
    const std::string manual = Contents(CRYPTODISK_MANUAL);
    ASSERT_FALSE(manual.empty()) << CRYPTODISK_MANUAL;
    std::size_t count = 0;
    const cryptodisk::FailureClass* classes = cryptodisk::FailureClasses(count);
    for (std::size_t index = 0; index < count; ++index) {
        const std::string row = std::to_string(classes[index].exitCode) + "\t" + classes[index].name + "\t";
        EXPECT_NE(manual.find(row), std::string::npos) << "the manual's exit status table lacks: " << row;
    }
}

TEST(DocumentationTest, EveryOptionOfEveryCommandIsCompletedAndDescribed) {
    const std::string completion = Contents(CRYPTODISK_COMPLETION);
    const std::string manual = Contents(CRYPTODISK_MANUAL);
    ASSERT_FALSE(completion.empty()) << CRYPTODISK_COMPLETION;
    for (const char* command :
         {"create", "mount", "unmount", "format", "passwd", "rename", "settings", "info", "convert", "delete"}) {
        EXPECT_NE(completion.find(std::string(" ") + command), std::string::npos) << command;
        EXPECT_NE(manual.find(std::string(".BI \"") + command), std::string::npos) << command << " in the manual";
        const std::set<std::string> options = OptionsInHelp(command);
        EXPECT_FALSE(options.empty()) << command;
        for (const std::string& option : options) {
            EXPECT_NE(completion.find(option), std::string::npos) << command << " " << option << " is not completed";
            std::string escaped;
            for (char character : option) escaped += character == '-' ? std::string("\\-") : std::string(1, character);
            EXPECT_NE(manual.find(escaped), std::string::npos) << command << " " << option << " is not described";
        }
    }
}

}  // namespace
}  // namespace tools_test
