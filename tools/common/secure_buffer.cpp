/*
 * Converts a secret from UTF-8 to UTF-16 directly inside the caller's secure buffer.
 */
#include "secure_buffer.h"

#include <climits>

#include "win32/unicode.h"

namespace cryptodisk {

bool ConvertSecret(const SecureBytes& utf8, SecureText& utf16) {
    zel::platform::Wipe(utf16);
    // UTF-8 never yields more units than it has bytes, so this is enough room: the two bytes of
    // 'é' give one unit and a final size of 2.
    utf16.resize(utf8.size() + 1);
    if (utf8.empty()) return true;
    if (utf8.size() > INT_MAX) return false;
    const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), utf16.data(),
                                            int(utf8.size()));
    if (written <= 0) {
        zel::platform::Wipe(utf16);
        return false;
    }
    utf16.resize(std::size_t(written) + 1);
    return true;
}

}  // namespace cryptodisk
