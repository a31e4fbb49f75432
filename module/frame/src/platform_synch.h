// The platform layer's events, waits and handles that the frame uses.
#pragma once

#if __has_include("win32/synch.h")
#include "win32/handle.h"
#include "win32/synch.h"
#else
#include "win32/base.h"

// With manualReset FALSE the event resets itself after releasing one waiter.
ZEL_PLATFORM_API HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
ZEL_PLATFORM_API BOOL SetEvent(HANDLE event);
ZEL_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
ZEL_PLATFORM_API BOOL CloseHandle(HANDLE handle);

// As a timeout this means waiting without limit. WAIT_FAILED has the same value, but that one is
// returned, not passed in.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
#endif
