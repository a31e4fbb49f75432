/*
 * Reads the calling process's own memory through a system call, so that an unmapped address comes
 * back as an error rather than a fatal signal.
 */
#include "win32/process_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

bool IsCurrentProcess(HANDLE process) {
    return process == reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

}  // namespace

ZEL_PLATFORM_API BOOL ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, std::size_t size,
                                        std::size_t* bytesRead) {
    // Cleared before any check, so each failing path leaves a defined count.
    if (bytesRead) *bytesRead = 0;
    if (!IsCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (size == 0) return TRUE;
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    iovec local{buffer, size};
    iovec remote{const_cast<void*>(address), size};
    const ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (copied > 0 && bytesRead) *bytesRead = static_cast<std::size_t>(copied);
    if (copied == static_cast<ssize_t>(size)) return TRUE;
    // Reading 8192 bytes with only the first 4096 mapped copies 4096, keeps that count and reports
    // a partial copy; EFAULT means nothing was copied.
    SetLastError(copied >= 0 || errno == EFAULT ? ERROR_PARTIAL_COPY : ZelWin32ErrorFromErrno(errno));
    return FALSE;
}
