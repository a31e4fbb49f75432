// A keyed, length-preserving permutation of byte ranges whose length is a
// multiple of 8: a 4-round Feistel network over the two halves of the range.
// Round i XORs one half (the first in even rounds) with a keystream that
// depends on the key, i and the other half: ChaCha20 keyed with
// HMAC-SHA-256(key, i | length | other half). Rounds run in reverse to undo.
#pragma once

#include <cstddef>

namespace zel::platform {

enum class ProtectionError { none, invalidLength, noKey, internal };

// The key is drawn from the system's generator when the library that links
// this code loads, and wiped when it unloads.
ProtectionError ProtectInPlace(unsigned char* data, std::size_t size);
ProtectionError UnprotectInPlace(unsigned char* data, std::size_t size);

}  // namespace zel::platform
