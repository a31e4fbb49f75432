// The class ids that the crypto disk module's zelGetObjectFactory knows.
#pragma once

#include "zel/object.h"

namespace encryption::file_encryption {

// Callers pick a class by its number, so the values must stay distinct and fixed: changing one
// would break a caller built with the old number.
inline constexpr zel::clsid_t clsidCryptoDiskManager = 0x525CA4D2;
inline constexpr zel::clsid_t clsidCryptoDiskFileFactory = 0x3A011CAC;
inline constexpr zel::clsid_t clsidCryptoDiskState = 0x46091E9C;
inline constexpr zel::clsid_t clsidFileSystem = 0x9E94B2CF;
inline constexpr zel::clsid_t clsidFileFactory = 0x53992CDA;
inline constexpr zel::clsid_t clsidMemoryProtector = 0xE009042E;
inline constexpr zel::clsid_t clsidAbstractCryptoProvider = 0xB2EDA3F4;
inline constexpr zel::clsid_t clsidOneDriveCommander = 0x608077B8;

}  // namespace encryption::file_encryption
