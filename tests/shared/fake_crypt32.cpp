// A "Crypt32.dll" that lacks CryptUnprotectMemory.
#include "win32/base.h"

ZEL_PLATFORM_API BOOL CryptProtectMemory(LPVOID, DWORD, DWORD) { return TRUE; }
