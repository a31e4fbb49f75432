/*
 * Puts in-place protection of a memory block behind two Win32 calls. Both go through one helper
 * that checks the flags, runs the operation and turns its result into a BOOL plus a last error.
 */
#include "platform/in_process_protection.h"
#include "win32/memory_protection.h"

namespace {

BOOL Report(zel::platform::ProtectionError error) {
    switch (error) {
        case zel::platform::ProtectionError::none: return TRUE;
        case zel::platform::ProtectionError::invalidLength: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
        default: SetLastError(ERROR_GEN_FAILURE); return FALSE;
    }
}

BOOL Run(LPVOID data, DWORD size, DWORD flags, bool protect) {
    // Checked before the data is touched, so a refused call leaves the block as it was.
    if (flags != CRYPTPROTECTMEMORY_SAME_PROCESS) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    return Report(protect ? zel::platform::ProtectInPlace(bytes, size) : zel::platform::UnprotectInPlace(bytes, size));
}

}  // namespace

BOOL CryptProtectMemory(LPVOID data, DWORD size, DWORD flags) { return Run(data, size, flags, true); }

BOOL CryptUnprotectMemory(LPVOID data, DWORD size, DWORD flags) { return Run(data, size, flags, false); }
