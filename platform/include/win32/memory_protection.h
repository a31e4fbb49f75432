// In-process memory protection of the stand-in system libraries "Crypt32.dll"
// and "Advapi32.dll" (each its own shared object with its own key, drawn from
// the system's random generator when the library loads).
//
// Both pairs transform a range in place, keeping its length, so that only the
// same process (the same loaded library) can undo it. The length must be a
// multiple of 8; only the same-process flag (0) is supported. Callers find the
// functions with GetProcAddress and call them through these types.
#pragma once

#include "win32/base.h"

using NTSTATUS = LONG;

inline constexpr DWORD CRYPTPROTECTMEMORY_BLOCK_SIZE = 8;
inline constexpr DWORD CRYPTPROTECTMEMORY_SAME_PROCESS = 0;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);

// "Crypt32.dll": TRUE on success; FALSE with last error ERROR_INVALID_PARAMETER
// (length not a multiple of 8, null data), ERROR_NOT_SUPPORTED (other flags)
// or ERROR_GEN_FAILURE (no key could be drawn).
using CryptProtectMemoryFunction = BOOL (*)(LPVOID data, DWORD size, DWORD flags);
ZEL_PLATFORM_API BOOL CryptProtectMemory(LPVOID data, DWORD size, DWORD flags);
ZEL_PLATFORM_API BOOL CryptUnprotectMemory(LPVOID data, DWORD size, DWORD flags);

// "Advapi32.dll": STATUS_SUCCESS, or STATUS_INVALID_PARAMETER,
// STATUS_NOT_SUPPORTED, STATUS_INTERNAL_ERROR for the same causes.
using SystemFunction040Function = NTSTATUS (*)(LPVOID memory, ULONG length, ULONG flags);
ZEL_PLATFORM_API NTSTATUS SystemFunction040(LPVOID memory, ULONG length, ULONG flags);
ZEL_PLATFORM_API NTSTATUS SystemFunction041(LPVOID memory, ULONG length, ULONG flags);
