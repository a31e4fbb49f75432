// The messages of the daemon protocol (tools/cryptodiskd/PROTOCOL.md):
// requests from a caller, progress and replies from the daemon. Decoding is
// strict: every field in its bounds, nothing left over.
#pragma once

#include <optional>

#include "request.h"
#include "wire_format.h"

namespace cryptodisk {

inline constexpr std::uint8_t protocolVersion = 1;

enum class MessageKind : std::uint8_t { Request = 1, Reply = 2, Progress = 3 };

SecureBytes EncodeRequest(const Request& request);
SecureBytes EncodeReply(const Reply& reply);
SecureBytes EncodeProgress(const Progress& progress);

// The kind of a frame whose header (kind, version) is valid.
std::optional<MessageKind> PeekKind(const SecureBytes& frame);
// False for a frame that is not a well-formed message of its kind.
bool DecodeRequest(const SecureBytes& frame, Request& request);
bool DecodeReply(const SecureBytes& frame, Reply& reply);
bool DecodeProgress(const SecureBytes& frame, Progress& progress);

}  // namespace cryptodisk
