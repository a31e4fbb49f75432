/*
 * Provides SystemFunction040 and SystemFunction041 on top of the platform's in-process protection,
 * with one shared routine that translates its errors to NTSTATUS.
 */
#include "platform/in_process_protection.h"
#include "win32/memory_protection.h"

namespace {

NTSTATUS Run(LPVOID memory, ULONG length, ULONG flags, bool protect) {
    // Only same-process protection is offered, so other flags are refused before the memory is
    // touched.
    if (flags != CRYPTPROTECTMEMORY_SAME_PROCESS) return STATUS_NOT_SUPPORTED;
    auto* bytes = static_cast<unsigned char*>(memory);
    switch (protect ? zel::platform::ProtectInPlace(bytes, length) : zel::platform::UnprotectInPlace(bytes, length)) {
        case zel::platform::ProtectionError::none: return STATUS_SUCCESS;
        case zel::platform::ProtectionError::invalidLength: return STATUS_INVALID_PARAMETER;
        default: return STATUS_INTERNAL_ERROR;
    }
}

}  // namespace

NTSTATUS SystemFunction040(LPVOID memory, ULONG length, ULONG flags) { return Run(memory, length, flags, true); }

NTSTATUS SystemFunction041(LPVOID memory, ULONG length, ULONG flags) { return Run(memory, length, flags, false); }
