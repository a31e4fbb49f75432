/*
 * Sorts crypto disk states into static and transient ones and renders states and operations as
 * text. Both stream operators cast their enumeration to a number and share one bounds-checked
 * table lookup. The string functions run the same operators on a builder that writes into a
 * string, so traces and strings read alike.
 */
#include "frame/crypto_disk_state.h"

#include <string_view>

namespace encryption::file_encryption::crypto_disk {
namespace {

// The position is the enumeration's numeric value, so a reordered or missing entry gives wrong
// names without any error.
constexpr std::string_view stateNames[] = {
    "NotCreated", "Creating", "Converting", "Created",          "PasswordChanging", "Mounting",
    "Mounted",    "Formating", "FormatCancelling", "Unmounting", "Deleting",         "Deleted",
};

constexpr std::string_view operationNames[] = {
    "Create", "Delete", "Mount", "Unmount", "Format", "ChangePassword", "ConvertLegacyCryptoDisk",
};

template <std::size_t Size>
zel::trace::MessageBuilder& AppendName(zel::trace::MessageBuilder& builder, std::string_view enumeration,
                                       const std::string_view (&names)[Size], std::int32_t value) noexcept {
    // The sign is tested first because the cast would turn -1 into a huge index. With twelve state
    // names, 11 gives "crypto_disk_state::Deleted" and 12 gives "unknown crypto_disk_state value
    // (12)".
    if (value >= 0 && static_cast<std::size_t>(value) < Size) {
        return builder << enumeration << "::" << names[value];
    }
    return builder << "unknown " << enumeration << " value (" << value << ")";
}

template <class Enumeration>
std::string Text(Enumeration value) {
    std::string text;
    zel::trace::MessageBuilder builder(text);
    builder << value;
    return text;
}

}  // namespace

bool IsStaticState(crypto_disk_state state) noexcept {
    switch (state) {
        case crypto_disk_state::NotCreated:
        case crypto_disk_state::Created:
        case crypto_disk_state::Mounted:
        case crypto_disk_state::Deleted:
            return true;
        default:
            return false;
    }
}

bool IsTransientState(crypto_disk_state state) noexcept {
    const auto value = static_cast<std::int32_t>(state);
    // The range test keeps a number outside the enumeration from counting as transient merely
    // because it is not static. It relies on Deleted being the largest value.
    return value >= 0 && value <= static_cast<std::int32_t>(crypto_disk_state::Deleted) && !IsStaticState(state);
}

zel::trace::MessageBuilder& operator<<(zel::trace::MessageBuilder& builder, crypto_disk_state state) noexcept {
    return AppendName(builder, "crypto_disk_state", stateNames, static_cast<std::int32_t>(state));
}

zel::trace::MessageBuilder& operator<<(zel::trace::MessageBuilder& builder, operation_type operation) noexcept {
    return AppendName(builder, "operation_type", operationNames, static_cast<std::int32_t>(operation));
}

std::string StateText(crypto_disk_state state) { return Text(state); }

std::string OperationText(operation_type operation) { return Text(operation); }

}  // namespace encryption::file_encryption::crypto_disk
