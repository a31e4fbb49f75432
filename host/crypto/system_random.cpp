/*
 * Fills a buffer from the kernel's getrandom, looping because one call may deliver fewer bytes
 * than asked or be interrupted by a signal.
 */
#include "host/crypto/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace zel::host {

result_t FillWithSystemRandom(unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return ePlatformUnspecified;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return sOk;
}

}  // namespace zel::host
