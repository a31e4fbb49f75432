// IMorvaneDiskManager (interface id 0xE8CF4845): opens disks of the older
// format through the legacy module, which it loads from the directory of the
// crypto disk module's own file on first use.
#pragma once

#include "encryption/crypto_disk/morvane_disk.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

// Callers may open disks from several threads.
struct IMorvaneDiskManager : zel::IObject {
    static constexpr zel::iid_t iid = 0xE8CF4845;

    // sOk: an older-format disk that opens with `password`; 0xAF160002: one
    // whose password is another; sFalse: anything else (no such disk, or it
    // cannot be opened). Both strings are zero-terminated.
    virtual zel::result_t IsLegacyDisk(zel::ConstString16 path, zel::ConstString16 password) = 0;

    // On success *disk holds the opened disk with one reference for the
    // caller; 0xAF160002 for a wrong password, the mapped Windows error of the
    // legacy module otherwise.
    virtual zel::result_t OpenDisk(zel::ConstString16 path, zel::ConstString16 password, IMorvaneDisk** disk) = 0;

protected:
    ~IMorvaneDiskManager() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
