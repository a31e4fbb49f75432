// The process-wide table that turns kernel objects into handles and back.
//
// A handle encodes a slot and the slot's generation, so a handle that was
// closed (even when its slot was reused) or never issued is recognised.
// Objects are shared: a call that looked one up keeps it alive after another
// thread closed its handle. Safe for concurrent use.
#pragma once

#include <memory>

#include "win32/base.h"
#include "zel_platform/kernel_object.h"

namespace zel::platform {

// A new handle for `object`; null with ERROR_NO_SYSTEM_RESOURCES when the
// table is full or `object` is null.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object of a live handle; null with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle);

// The object of a live handle when it is a T; null with ERROR_INVALID_HANDLE
// for any other handle.
template <class T>
std::shared_ptr<T> LookUpHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookUpHandle(handle));
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Ends the handle and gives its object; null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> UnregisterHandle(HANDLE handle);

// True for the pseudo handles of GetCurrentProcess and GetCurrentThread.
bool IsPseudoHandle(HANDLE handle);

}  // namespace zel::platform
