#include "secure_buffer.h"

#include <climits>

#include "win32/unicode.h"

namespace cryptodisk {

bool ConvertSecret(const SecureBytes& utf8, SecureText& utf16) {
    utf16 = SecureText(utf8.Size());
    if (utf8.Empty()) return true;
    if (utf8.Size() > INT_MAX) return false;
    const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.Data(), int(utf8.Size()), utf16.Data(),
                                            int(utf16.Capacity()));
    if (written <= 0) {
        utf16.Clear();
        return false;
    }
    utf16.Resize(std::size_t(written));
    return true;
}

}  // namespace cryptodisk
