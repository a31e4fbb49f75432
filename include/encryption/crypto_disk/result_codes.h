// Result codes of the crypto disk system (no texts of their own).
#pragma once

#include "zel/result.h"

namespace encryption::file_encryption::crypto_disk {

// The container's meta information is not of this format.
inline constexpr zel::result_t eNotValidMagicHeader = zel::MakeResult(0xAF160001);
inline constexpr zel::result_t eWrongPassword = zel::MakeResult(0xAF160002);
// A mount was asked for a disk that is mounted or being mounted.
inline constexpr zel::result_t eAlreadyMounted = zel::MakeResult(0xAF160005);
// Not mounted or formatting as needed, or a disk to unmount is not registered.
inline constexpr zel::result_t eNotMounted = zel::MakeResult(0xAF160006);
// Not idle in its created, unmounted state.
inline constexpr zel::result_t eNotIdle = zel::MakeResult(0xAF160007);
// Locked after too many wrong passwords.
inline constexpr zel::result_t eDiskLocked = zel::MakeResult(0xAF160008);
inline constexpr zel::result_t eNotLegacyDisk = zel::MakeResult(0xAF160009);
// No conversion of the disk is running (ICryptoDiskConversionControl).
inline constexpr zel::result_t eNotConverting = zel::MakeResult(0xAF16000A);

}  // namespace encryption::file_encryption::crypto_disk
