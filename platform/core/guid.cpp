/*
 * Creates random GUIDs from the kernel's random source.
 */
#include <sys/random.h>

#include <cerrno>

#include "win32/guid.h"

namespace {

bool FillRandom(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            // Interrupted before any byte arrived; a shorter result than asked for is handled by
            // the loop.
            if (errno == EINTR) continue;
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

ZEL_PLATFORM_API HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    GUID value;
    if (!FillRandom(&value, sizeof value)) return E_FAIL;
    // The top four bits become 4: 0xABCD turns into 0x4BCD.
    value.Data3 = static_cast<WORD>((value.Data3 & 0x0FFF) | 0x4000);      // version 4: random
    value.Data4[0] = static_cast<BYTE>((value.Data4[0] & 0x3F) | 0x80);  // the standard variant
    *guid = value;
    return S_OK;
}
