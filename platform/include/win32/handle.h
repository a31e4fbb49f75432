// Handles of the platform layer's kernel objects (events, files, tokens ...).
//
// A handle is an entry of one process-wide table that keeps a generation per
// slot, so a closed, stale or made-up handle is recognised and reported with
// ERROR_INVALID_HANDLE; it never reaches freed memory.
#pragma once

#include "win32/base.h"

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Closes a handle of the table. A pseudo handle (GetCurrentProcess and
// GetCurrentThread; the first has the value of INVALID_HANDLE_VALUE) succeeds
// without effect. Null, a closed or unknown handle: FALSE, ERROR_INVALID_HANDLE.
// A wait in progress on another thread keeps the object alive until it returns.
ZEL_PLATFORM_API BOOL CloseHandle(HANDLE handle);
