// The objects behind handles of the platform layer. Other parts of the layer
// (files, tokens) derive their objects from KernelObject and hand them out
// through the handle table.
#pragma once

#include "win32/base.h"

namespace zel::platform {

class KernelObject {
public:
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;
};

// An object that WaitForSingleObject can wait on.
class WaitableObject : public KernelObject {
public:
    // WAIT_OBJECT_0 or WAIT_TIMEOUT; 0 polls, INFINITE has no limit.
    virtual DWORD Wait(DWORD milliseconds) = 0;
};

}  // namespace zel::platform
