// Threads and the process: Linux thread and process ids, nanosleep.
#pragma once

#include "win32/base.h"

// The kernel's id of the calling thread (gettid), unique among live threads.
ZEL_PLATFORM_API DWORD GetCurrentThreadId();
ZEL_PLATFORM_API DWORD GetCurrentProcessId();

// Pseudo handles that name the calling process and thread (the values -1 and
// -2, as calls that take a process or thread handle expect); CloseHandle
// accepts and ignores them.
ZEL_PLATFORM_API HANDLE GetCurrentProcess();
ZEL_PLATFORM_API HANDLE GetCurrentThread();

// Suspends the calling thread for `milliseconds`; 0 yields the processor,
// INFINITE never returns.
ZEL_PLATFORM_API void Sleep(DWORD milliseconds);
