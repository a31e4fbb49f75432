// ICryptoDiskManager (interface id 0x7C0AE683): the facade of the crypto disk
// module. One disk object stands for each container file that the manager
// knows; every caller that names the same file (in any spelling that differs
// only by separators, "." and ".." components, or directories reached
// through symbolic links) reaches the same object. File names are compared
// case-sensitively.
//
// Paths are zero-terminated UTF-16 strings in drive-letter form
// ("Z:\home\ann\vault.cd"). Operations that change a disk answer only whether
// the operation started; its outcome arrives as an ICryptoDiskManagerEvents
// call on a worker thread. Every operation returns a result code and never
// throws. Safe for concurrent use by multiple threads.
#pragma once

#include <cstdint>

#include "encryption/common/crypto_disk_records.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct ICryptoDiskManager : zel::IObject {
    static constexpr zel::iid_t iid = 0x7C0AE683;

    // Starts creating a container of `size` bytes. 0x80010105 when the
    // manager already holds a disk at that path.
    virtual zel::result_t Create(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                                 const CryptoDiskSettings& settings) = 0;
    // *overhead receives the space a container of `size` bytes needs besides
    // its volume. Always sOk.
    virtual zel::result_t GetSizeOverhead(std::uint64_t size, std::uint64_t* overhead) = 0;
    // Starts deleting the container (of either format) after proving `password`.
    virtual zel::result_t Delete(zel::ConstString16 path, zel::ConstString16 password) = 0;
    // Starts mounting the container at `letter`.
    virtual zel::result_t Mount(zel::ConstString16 path, zel::ConstString16 password, char16_t letter) = 0;
    // Starts unmounting. 0xAF160006 for a container this manager does not hold.
    virtual zel::result_t Unmount(zel::ConstString16 path) = 0;
    // Unmounts at once, even with files open on the volume. 0xAF160006 as above.
    virtual zel::result_t ForceUnmount(zel::ConstString16 path) = 0;
    // Starts formatting the mounted volume with NTFS.
    virtual zel::result_t Format(zel::ConstString16 path) = 0;
    // Aborts a running format and returns when it has ended.
    virtual zel::result_t CancelFormating(zel::ConstString16 path) = 0;
    // *settings receives the container's stored settings.
    virtual zel::result_t GetSettings(zel::ConstString16 path, CryptoDiskSettings* settings) = 0;
    virtual zel::result_t SetSettings(zel::ConstString16 path, const CryptoDiskSettings& settings) = 0;
    // Renames an idle container. 0x80010102 when `path` is missing,
    // 0x80010105 when `newPath` exists, 0xAF160007 while the disk is busy
    // or mounted.
    virtual zel::result_t Rename(zel::ConstString16 path, zel::ConstString16 newPath) = 0;
    // Starts re-protecting the disk key with `newPassword`.
    virtual zel::result_t ChangePassword(zel::ConstString16 path, zel::ConstString16 oldPassword,
                                         zel::ConstString16 newPassword) = 0;
    // sOk for a crypto disk, sFalse for another file, a failure when the file
    // cannot be opened (0x80010102 when it is missing).
    virtual zel::result_t IsCryptoDisk(zel::ConstString16 path) = 0;
    // sOk when a disk of this manager is mounted at `letter` (either case),
    // sFalse otherwise.
    virtual zel::result_t IsVolumeCryptoDisk(char16_t letter) = 0;
    // sOk when the disk is mounted, sFalse otherwise.
    virtual zel::result_t IsMounted(zel::ConstString16 path) = 0;
    // *path receives the container of the volume at `letter`; 0x8000004C (and
    // *path untouched) when no disk of this manager is mounted there.
    virtual zel::result_t GetCryptoDiskPathByVolume(char16_t letter, zel::string16_t* path) = 0;
    // sOk for an older-format disk that opens with `password`, 0xAF160002 for
    // one with another password, sFalse for anything else.
    virtual zel::result_t IsLegacyCryptoDisk(zel::ConstString16 path, zel::ConstString16 password) = 0;
    // Starts converting the older-format disk into a container of this format
    // at the same path, protected by the same password. The container is
    // written beside it as "STEM_{GUID}" and renamed over the older file in
    // one step, so the path holds one of the two disks at every moment; the
    // temporary containers that killed conversions left are removed first.
    virtual zel::result_t ConvertLegacyCryptoDisk(zel::ConstString16 path, zel::ConstString16 password) = 0;
    // Mounts and waits for the outcome: sOk, the mount's failure, or
    // 0x80000051 when it was cancelled. Blocks the calling thread.
    virtual zel::result_t MountSynchronously(zel::ConstString16 path, zel::ConstString16 password,
                                             char16_t letter) = 0;

protected:
    ~ICryptoDiskManager() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
