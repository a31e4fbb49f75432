// The state of a disk object and the kind of operation that runs on it.
// Both cross the module's interfaces (events, completion options), so their
// values are fixed.
#pragma once

#include <cstdint>

namespace encryption::file_encryption::crypto_disk {

enum class crypto_disk_state : std::int32_t {
    NotCreated = 0,
    Creating = 1,
    Converting = 2,
    Created = 3,
    PasswordChanging = 4,
    Mounting = 5,
    Mounted = 6,
    Formating = 7,
    FormatCancelling = 8,
    Unmounting = 9,
    Deleting = 10,
    Deleted = 11,
};

enum class operation_type : std::int32_t {
    Create = 0,
    Delete = 1,
    Mount = 2,
    Unmount = 3,
    Format = 4,
    ChangePassword = 5,
    ConvertLegacyCryptoDisk = 6,
};

}  // namespace encryption::file_encryption::crypto_disk
