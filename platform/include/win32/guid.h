// Globally unique identifiers from the system's random source (getrandom).
#pragma once

#include "win32/base.h"

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

// A random (version 4) identifier. S_OK; E_INVALIDARG for null; E_FAIL when
// the random source fails.
ZEL_PLATFORM_API HRESULT CoCreateGuid(GUID* guid);
