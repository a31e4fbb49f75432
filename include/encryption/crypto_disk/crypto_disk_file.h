// ICryptoDiskFile (interface id 0x4723AF97): one crypto disk container file
// and its state machine. The disk object also answers zel::IShutdown
// (0xFE614BF3), whose Shutdown stops its running operation and waits for it.
//
// Operations that start an asynchronous operation (Mount, non-forced Unmount,
// ChangePassword, Delete, Convert, StartFormatting) answer only whether it was
// started; its outcome arrives as an ICryptoDiskManagerEvents call. Public
// operations on one object are serialised; any thread may call them.
#pragma once

#include <cstdint>

#include "encryption/common/crypto_disk_records.h"
#include "encryption/crypto_disk/crypto_disk_types.h"
#include "encryption/driver/crypto_disk_status.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct ICryptoDiskFile : zel::IObject {
    static constexpr zel::iid_t iid = 0x4723AF97;

    // *path receives the container's path. 0x8000006B before the object was
    // initialised with a path.
    virtual zel::result_t GetPath(zel::string16_t* path) = 0;
    // *state receives a snapshot of the state; a transient state means that an
    // operation was running at that moment.
    virtual zel::result_t GetState(crypto_disk_state* state) = 0;
    // Starts mounting the created disk at "<letter>:\" with `password`.
    virtual zel::result_t Mount(char16_t letter, zel::ConstString16 password) = 0;
    // Starts unmounting; with `force` unmounts at once (even with files open)
    // and returns the driver's result.
    virtual zel::result_t Unmount(bool force) = 0;
    // *settings receives the settings stored in the container's meta information.
    virtual zel::result_t GetSettings(CryptoDiskSettings* settings) = 0;
    // Replaces the stored settings (all fields, id included); only while the
    // disk is created and not mounted.
    virtual zel::result_t SetSettings(const CryptoDiskSettings& settings) = 0;
    // *status receives the driver-side status of the container.
    virtual zel::result_t GetStatus(driver::CryptoDiskStatus* status) = 0;
    // Starts re-wrapping the disk key from `oldPassword` to `newPassword`.
    virtual zel::result_t ChangePassword(zel::ConstString16 oldPassword, zel::ConstString16 newPassword) = 0;
    // Starts deleting the container after proving `password`.
    virtual zel::result_t Delete(zel::ConstString16 password) = 0;
    // Starts converting the older-format disk this object stands for,
    // protecting the result with `password`.
    virtual zel::result_t Convert(zel::ConstString16 password) = 0;
    // Starts formatting the mounted volume with NTFS.
    virtual zel::result_t StartFormatting() = 0;
    // Aborts a running format and waits until it has ended.
    virtual zel::result_t CancelFormatting() = 0;

protected:
    ~ICryptoDiskFile() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
