/*
 * Sets the soft and hard core size limits to zero, then clears the dumpable flag; whichever call
 * fails first throws with its errno.
 */
#include "core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace cryptodisk {

void DisableCoreDumps() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot turn core dumps off");
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make the process undumpable");
}

}  // namespace cryptodisk
