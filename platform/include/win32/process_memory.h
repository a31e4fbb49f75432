// Copying memory of the calling process where the source address may be
// unreadable (an argument handed over by other code), without a fault.
#pragma once

#include <cstddef>

#include "win32/base.h"

// Some of the range could not be read.
inline constexpr DWORD ERROR_PARTIAL_COPY = 299;

// Copies `size` bytes from `address` in `process` into `buffer` and stores the
// count copied in `*bytesRead` (when not null). Only the calling process
// (GetCurrentProcess() or its id's handle) is supported; it maps to
// process_vm_readv on the process itself, which reports an unmapped or
// unreadable source as EFAULT instead of faulting. Errors: ERROR_PARTIAL_COPY
// (not every byte readable), ERROR_INVALID_HANDLE (another process),
// ERROR_INVALID_PARAMETER (null buffer with a nonzero size).
ZEL_PLATFORM_API BOOL ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, std::size_t size,
                                        std::size_t* bytesRead);
