// What a disk object is doing: its state and the kind of operation running
// (the enumerations cross interfaces, so they live with the public ABI), with
// their text forms and the static and transient tests.
#pragma once

#include <cstdint>
#include <string>

#include "encryption/crypto_disk/crypto_disk_types.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {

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
