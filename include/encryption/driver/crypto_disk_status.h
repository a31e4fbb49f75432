// The status record of a driver-side crypto disk.
#pragma once

#include "zel/string.h"

namespace encryption::driver {

struct CryptoDiskStatus {
    // True while the container's volume is mounted in this host.
    bool isMounted = false;
    // The mount root of the volume ("X:\"), empty when not mounted.
    zel::string16_t currentDiskLetter;
};

}  // namespace encryption::driver
