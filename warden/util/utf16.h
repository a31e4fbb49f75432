// UTF-16 to UTF-8 for paths handed to the operating system.
#pragma once

#include <string>
#include <string_view>

namespace encryption::warden {

// False for an unpaired surrogate or a zero code unit.
bool Utf16ToUtf8(std::u16string_view text, std::string* utf8);

}  // namespace encryption::warden
