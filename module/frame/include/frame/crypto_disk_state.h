// What a disk object is doing: its state and the kind of operation running.
#pragma once

#include <cstdint>
#include <string>

#include "frame/trace.h"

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

// A state in which a disk object rests: NotCreated, Created, Mounted, Deleted.
bool IsStaticState(crypto_disk_state state) noexcept;
// A state in which one asynchronous operation runs. A value outside the
// enumeration is neither static nor transient.
bool IsTransientState(crypto_disk_state state) noexcept;

// "crypto_disk_state::Mounted", "operation_type::ChangePassword"; a value
// outside the enumeration gives "unknown crypto_disk_state value (12)" with the
// number in the builder's current base.
zel::trace::MessageBuilder& operator<<(zel::trace::MessageBuilder& builder, crypto_disk_state state) noexcept;
zel::trace::MessageBuilder& operator<<(zel::trace::MessageBuilder& builder, operation_type operation) noexcept;

// The same texts as strings (decimal for unknown values).
std::string StateText(crypto_disk_state state);
std::string OperationText(operation_type operation);

}  // namespace encryption::file_encryption::crypto_disk
