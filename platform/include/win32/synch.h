// Events, waits and critical sections: mutexes and condition variables of the
// process (std::mutex, std::condition_variable, pthread mutexes).
#pragma once

#include "win32/handle.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Creates an unnamed event: manual reset stays signalled until ResetEvent,
// auto reset releases one waiter and becomes unsignalled. Security attributes
// are accepted and ignored. A name is not supported: null, ERROR_NOT_SUPPORTED.
ZEL_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                     LPCWSTR name);
// Both: FALSE with ERROR_INVALID_HANDLE for a handle that is not an event.
ZEL_PLATFORM_API BOOL SetEvent(HANDLE event);
ZEL_PLATFORM_API BOOL ResetEvent(HANDLE event);

// Waits up to `milliseconds` (0 polls, INFINITE has no limit) for the object.
// WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT, or WAIT_FAILED with the last
// error set (ERROR_INVALID_HANDLE for a handle that cannot be waited on).
// The layer has no abandonable objects, so WAIT_ABANDONED is not returned.
ZEL_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// As WaitForSingleObject; the layer queues no APCs, so an alertable wait ends
// only as a non-alertable one would (never WAIT_IO_COMPLETION).
ZEL_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);

// A recursive lock that lives inside the caller's structure; the owning thread
// may enter it again and must leave it as often as it entered. Initialize
// before use, Delete after the last use; none of these calls fails.
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

ZEL_PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
ZEL_PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the calling thread now owns the section (also when it already did).
ZEL_PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
// Leaving a section the calling thread does not own changes nothing.
ZEL_PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
ZEL_PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
