// The records the crypto disk module persists: the meta information stored
// with every container and the per-user record of wrong password attempts.
// Each has a static descriptor (zel/record_descriptor.h) that the host's
// serializers read; operator== compares field by field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zel/record_descriptor.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

// Identifies a disk in its meta information and in the wrong-password record.
using DiskId = std::array<unsigned char, 16>;

struct CryptoDiskHeaderMagic {
    static constexpr std::uint32_t recordId = 0x742AD38C;
    static const zel::RecordDescriptor& Descriptor();

    zel::ByteVector magic;

    bool operator==(const CryptoDiskHeaderMagic&) const = default;
};

// The 16 bytes a current-format meta record starts with.
inline constexpr std::array<unsigned char, 16> cryptoDiskHeaderMagicBytes = {
    0x7A, 0xE7, 0x74, 0x8E, 0x5F, 0x27, 0x42, 0x44, 0xB0, 0x31, 0xDE, 0xAB, 0xD3, 0x02, 0x36, 0xE8};

struct CryptoDiskSettings {
    static constexpr std::uint32_t recordId = 0xE94AC75A;
    static const zel::RecordDescriptor& Descriptor();

    DiskId id{};
    bool autoActivation = false;
    std::optional<char16_t> lastMountDiskLetter;

    bool operator==(const CryptoDiskSettings&) const = default;
};

struct CryptoDiskMeta {
    static constexpr std::uint32_t recordId = 0x7D5753D9;
    static const zel::RecordDescriptor& Descriptor();

    CryptoDiskHeaderMagic magic{zel::ByteVector(cryptoDiskHeaderMagicBytes.begin(), cryptoDiskHeaderMagicBytes.end())};
    CryptoDiskSettings settings;
    std::optional<zel::string16_t> diskLabel;
    zel::ByteVector salt;
    zel::ByteVector encryptedKey;

    bool operator==(const CryptoDiskMeta&) const = default;
};

struct WrongPassword {
    static constexpr std::uint32_t recordId = 0x9B678DAF;
    static const zel::RecordDescriptor& Descriptor();

    DiskId id{};
    std::uint32_t count = 0;
    std::uint64_t lastTime = 0;  // FILETIME of the last counted attempt

    bool operator==(const WrongPassword&) const = default;
};

struct CryptoDiskState {
    static constexpr std::uint32_t recordId = 0x0A85D9EF;
    static const zel::RecordDescriptor& Descriptor();

    zel::vector_t<WrongPassword> wrongPasswordMap;

    bool operator==(const CryptoDiskState&) const = default;
};

// The reference a serializer call takes for `record`.
template <class Record>
zel::RecordReference MakeRecordReference(Record& record) {
    return {&record, &Record::Descriptor(), nullptr};
}

}  // namespace encryption::file_encryption::crypto_disk
