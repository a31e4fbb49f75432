// Secrets of the tools (passwords, frames that carry them) in the platform's
// secret memory: zeroed before it is freed, also when a buffer grows.
#pragma once

#include <cstddef>

#include "zel_platform/secret_bytes.h"

namespace cryptodisk {

using SecureBytes = zel::platform::SecretVector<char>;
// UTF-16 text; ConvertSecret keeps a terminating zero after the text.
using SecureText = zel::platform::SecretVector<char16_t>;

// The longest password the tools accept, in bytes of UTF-8.
inline constexpr std::size_t maximumPasswordBytes = 1024;

// UTF-8 to UTF-16 without a plain copy, followed by one zero unit; false for
// invalid UTF-8.
bool ConvertSecret(const SecureBytes& utf8, SecureText& utf16);

}  // namespace cryptodisk
