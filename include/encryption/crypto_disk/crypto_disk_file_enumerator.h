// ICryptoDiskFileEnumerator (interface id 0xB871A64E): walks the containers
// that the driver-side service reports mounted and hands out a disk object,
// in state Mounted, for each one that can be adopted.
//
// One caller at a time: the enumerator takes no lock of its own.
#pragma once

#include "encryption/crypto_disk/crypto_disk_file.h"
#include "zel/object.h"

namespace encryption::file_encryption::crypto_disk {

struct ICryptoDiskFileEnumerator : zel::IObject {
    static constexpr zel::iid_t iid = 0xB871A64E;

    // sOk with *file set (one reference for the caller); sFalse when there
    // are no more disks (*file untouched); a failure code otherwise. Disks
    // that cannot be adopted are skipped.
    virtual zel::result_t Next(ICryptoDiskFile** file) = 0;
    // Starts the walk again with the containers mounted now.
    virtual zel::result_t Reset() = 0;

protected:
    ~ICryptoDiskFileEnumerator() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
