// Walks the containers mounted in this host.
#pragma once

#include "encryption/driver/crypto_disk.h"
#include "zel/object.h"

namespace encryption::driver {

struct ICryptoDiskEnumerator : zel::IObject {
    static constexpr zel::iid_t iid = 0x3B7E9D04;

    // sOk with *disk set (one reference for the caller), sFalse at the end.
    virtual zel::result_t Next(ICryptoDisk** disk) = 0;
    // Starts again with the containers mounted now.
    virtual zel::result_t Reset() = 0;

protected:
    ~ICryptoDiskEnumerator() = default;
};

}  // namespace encryption::driver
