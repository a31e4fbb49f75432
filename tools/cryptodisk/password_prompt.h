// Where the command's passwords come from: the terminal, asked without echo,
// or standard input (one line each). Passwords go straight into secure
// buffers; nothing is read beyond the line, so several passwords can follow
// each other on standard input.
#pragma once

#include <string>

#include "interruption.h"
#include "secure_buffer.h"
#include "zel_platform/unique_fd.h"

namespace cryptodisk {

using zel::platform::UniqueFd;

class PasswordPrompt final {
public:
    // Throws std::runtime_error with a sentence when no terminal can be
    // opened and standard input is not to be used.
    explicit PasswordPrompt(bool fromStandardInput);

    // One password; `prompt` is shown on the terminal only. Throws
    // std::runtime_error when nothing could be read or the line is too long,
    // Interrupted on Ctrl-C, SIGTERM or SIGHUP.
    SecureBytes Ask(const std::string& prompt);
    // A new password: asked twice on a terminal, and refused when empty or
    // when the two differ.
    SecureBytes AskNew(const std::string& prompt);

private:
    SecureBytes ReadLine(int fd, const SignalCatch& signals);

    bool fromStandardInput_;
    UniqueFd terminal_;
};

}  // namespace cryptodisk
