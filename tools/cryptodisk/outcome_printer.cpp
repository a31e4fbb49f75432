/*
 * Turns an outcome into output and hands back the exit code, so a caller can return the result of
 * Succeed or Fail directly. In JSON mode both end in Print, which adds the common keys to the
 * caller's fields and writes one line. In text mode they write the sentence themselves. Nothing
 * here remembers whether an outcome was already told, so a command should reach Succeed or Fail
 * once.
 */
#include "outcome_printer.h"

#include <cstdio>

namespace cryptodisk {

OutcomePrinter::OutcomePrinter(bool json, bool verbose, std::string command)
    : json_(json), verbose_(verbose), command_(std::move(command)) {}

int OutcomePrinter::Succeed(const std::string& sentence, const std::vector<std::string>& lines,
                            const nlohmann::json& fields) {
    if (json_) return Print(fields, true, exitSuccess, sentence);
    std::printf("%s\n", sentence.c_str());
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return exitSuccess;
}

// The detail is in the JSON object every time, but in the text only with verbose.
int OutcomePrinter::Fail(const FailureMessage& message, zel::result_t result, const nlohmann::json& fields) {
    if (json_) {
        nlohmann::json object = fields;
        // Cast to unsigned so that codes with the top bit set print as positive numbers, such as
        // 2937454594 for 0xaf160002.
        object["result"] = static_cast<std::uint32_t>(result);
        object["result_text"] = message.detail;
        return Print(std::move(object), false, message.exitCode, message.sentence);
    }
    if (verbose_)
        std::fprintf(stderr, "cryptodisk: %s (%s)\n", message.sentence.c_str(), message.detail.c_str());
    else
        std::fprintf(stderr, "cryptodisk: %s\n", message.sentence.c_str());
    return message.exitCode;
}

int OutcomePrinter::Fail(const std::string& sentence, int exitCode) {
    if (json_) return Print(nlohmann::json::object(), false, exitCode, sentence);
    std::fprintf(stderr, "cryptodisk: %s\n", sentence.c_str());
    return exitCode;
}

void OutcomePrinter::Say(const std::string& text) const {
    std::FILE* stream = json_ ? stderr : stdout;
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

void OutcomePrinter::Note(const std::string& text) const {
    std::fprintf(stderr, "cryptodisk: %s\n", text.c_str());
    std::fflush(stderr);
}

// Takes the object by value, so the caller's fields stay untouched. The common keys are set last
// and replace any field of the same name.
int OutcomePrinter::Print(nlohmann::json object, bool ok, int exitCode, const std::string& sentence) {
    object["command"] = command_.empty() ? nlohmann::json() : nlohmann::json(command_);
    object["ok"] = ok;
    object["exit_code"] = exitCode;
    if (!ok) object["error"] = FailureClassOf(exitCode).name;
    object["sentence"] = sentence;
    // Paths may hold bytes that are not UTF-8, on which dump would throw by default; `replace`
    // writes a substitute character instead. The indent of -1 keeps the object on one line.
    std::printf("%s\n", object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return exitCode;
}

}  // namespace cryptodisk
