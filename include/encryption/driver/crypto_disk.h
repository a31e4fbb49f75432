// One container of the driver-side crypto disk service.
//
// All operations are safe for concurrent use; several objects may stand for
// the same container file and share its state (meta information, mount).
#pragma once

#include <cstdint>

#include "encryption/driver/crypto_disk_status.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::driver {

struct ICryptoDisk : zel::IObject {
    static constexpr zel::iid_t iid = 0x6A1C3F52;

    // *path receives the container's path in drive-letter form as it was opened
    // (or as given to the last MoveTo).
    virtual zel::result_t GetPath(zel::string16_t* path) = 0;

    // *meta receives the stored meta blob. The bytes stay owned by this object
    // and remain valid until its next SetMetaInfo or its release.
    virtual zel::result_t GetMetaInfo(zel::ConstByteRange* meta) = 0;

    // Replaces the meta blob: the older of the two meta slots is written and
    // synced before the new blob counts, so a crash leaves the old or the new
    // blob. eInvalidSize for a blob larger than a slot holds; a write error
    // leaves the previous blob in place.
    virtual zel::result_t SetMetaInfo(zel::ConstByteRange meta) = 0;

    // Fills *status.
    virtual zel::result_t GetStatus(CryptoDiskStatus* status) = 0;

    // Mounts the volume with `key` and binds the mount root ("X:\", or "X:") to
    // it in the drive map. eAccessDenied when the key fails the container's key
    // check, eLocked when the container is mounted already, eAlreadyExists when
    // the letter is bound, eInvalidPathName for a malformed root,
    // eInvalidArgument for a key shorter than 32 bytes.
    virtual zel::result_t Mount(const char16_t* mountRoot, zel::ConstByteRange key) = 0;

    // Unmounts the volume and unbinds its letter. Without force,
    // eSharingViolation while the volume is in use; with force the volume is
    // withdrawn even then (its open users get eNotReady). sFalse when it was
    // not mounted.
    virtual zel::result_t Unmount(bool force) = 0;

    // Syncs the container file, then renames it to `newPath` (drive-letter
    // form); the new name is durable on success. eAlreadyExists when the
    // target exists (it is never replaced), eFileNotFound when the container's
    // file is no longer at its path.
    virtual zel::result_t MoveTo(const char16_t* newPath) = 0;

    // *writer receives an object answering IDirectWriter for `key`.
    // eAccessDenied when the key fails the key check, eInvalidArgument for a
    // key shorter than 32 bytes; nothing is written then.
    virtual zel::result_t OpenDirectWriter(zel::ConstByteRange key, zel::IObject** writer) = 0;

protected:
    ~ICryptoDisk() = default;
};

}  // namespace encryption::driver
