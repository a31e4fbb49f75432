// FailureReport: the sentence and exit code of a failed command. It starts
// from the result code (failure_message.h) and sharpens the sentence with
// what the command line can see itself: what lies at the path, which disk
// holds a drive letter, which file system is full.
#pragma once

#include <functional>
#include <string>

#include "failure_message.h"
#include "request.h"

namespace cryptodisk {

class FailureReport final {
public:
    // The container whose volume is at a letter, empty when none is known.
    using LetterOwner = std::function<std::string(char16_t)>;

    // `embedded`: only this process knows the volumes it mounted.
    FailureReport(bool embedded, LetterOwner letterOwner);

    FailureMessage Describe(zel::result_t result, const Request& request) const;

private:
    bool Sharpened(zel::result_t result, const Request& request, FailureMessage& message) const;
    bool SharpenedFormat(zel::result_t result, const Request& request, FailureMessage& message) const;
    bool SharpenedByKind(zel::result_t result, const Request& request, FailureMessage& message) const;

    bool embedded_;
    LetterOwner letterOwner_;
};

// "M:"
std::string LetterText(char16_t letter);
// The mount point of the file system that holds `path` (or would hold it).
std::string FileSystemOf(const std::string& path);

}  // namespace cryptodisk
