// The system time (CLOCK_REALTIME) in the Windows FILETIME form.
#pragma once

#include "win32/base.h"

// 100-nanosecond intervals since 1601-01-01 00:00 UTC, in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

ZEL_PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME systemTime);
