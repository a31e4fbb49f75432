// OutcomePrinter: tells the outcome of a command, as sentences (successes
// on standard output, failures on standard error) or, with --json, as one
// JSON object on standard output for successes and failures alike:
//   {"command": "mount", "ok": true, "exit_code": 0, "sentence": "...", ...}
//   {"command": "mount", "ok": false, "exit_code": 3, "error": "wrong_password",
//    "sentence": "...", "result": 2937454594, "result_text": "0xaf160002 Wrong password"}
// Remarks and progress go to standard error only, never into the object.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "failure_message.h"

namespace cryptodisk {

class OutcomePrinter final {
public:
    // `command`: the word the user typed ("mount"), empty when none parsed.
    OutcomePrinter(bool json, bool verbose, std::string command);

    // The sentence and the lines under it; `fields` join the JSON object.
    // Answers exitSuccess.
    int Succeed(const std::string& sentence, const std::vector<std::string>& lines = {},
                const nlohmann::json& fields = nlohmann::json::object());
    // Answers the message's exit code.
    int Fail(const FailureMessage& message, zel::result_t result,
             const nlohmann::json& fields = nlohmann::json::object());
    // A failure without a result code (bad usage, the daemon unreachable).
    int Fail(const std::string& sentence, int exitCode);
    // A sentence on the course of a command that does not end yet: standard
    // output, or standard error with --json.
    void Say(const std::string& text) const;
    // A remark for the person at the terminal: standard error.
    void Note(const std::string& text) const;

    bool Json() const { return json_; }

private:
    int Print(nlohmann::json object, bool ok, int exitCode, const std::string& sentence);

    bool json_;
    bool verbose_;
    std::string command_;
};

}  // namespace cryptodisk
