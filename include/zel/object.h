// The zel object model: reference-counted objects reached through interfaces
// named by 32-bit identifiers.
//
// Every interface derives from IObject, whose three operations come first.
// Interface id 0 names the object itself and is answered by every object.
// Objects destroy themselves when Release brings the count to zero, so no
// interface has a public destructor and none is copyable.
#pragma once

#include <cstdint>

#include "zel/result.h"

namespace zel {

using iid_t = std::uint32_t;
using clsid_t = std::uint32_t;

inline constexpr iid_t iidObject = 0;

struct IObject {
    static constexpr iid_t iid = iidObject;

    // Both return the new reference count. Safe for concurrent use.
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

    // On success *object holds the asked interface with one added reference.
    // An id the object does not answer gives eInterfaceNotSupported and a
    // null *object (unless the interface's own comment says otherwise).
    virtual result_t QueryInterface(iid_t iid, void** object) = 0;

    IObject(const IObject&) = delete;
    IObject& operator=(const IObject&) = delete;

protected:
    IObject() = default;
    ~IObject() = default;
};

struct IServiceLocator;

// Class factory handed out by a module's zelGetObjectFactory.
struct IObjectFactory : IObject {
    static constexpr iid_t iid = 0x80077A33;

    // Creates one instance and queries it for `iid` into *object; the caller
    // owns the one reference. The locator is the host's, passed anew on every
    // call. Safe for concurrent use.
    virtual result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** object) = 0;

protected:
    ~IObjectFactory() = default;
};

// Base of every listener interface that the host's event broadcaster serves.
struct IEvents : IObject {
protected:
    ~IEvents() = default;
};

// A piece of work that the task launcher runs once on a worker thread.
struct IRunnable : IObject {
    static constexpr iid_t iid = 0xE8305A5D;
    // The return value is not used by the launcher.
    virtual result_t Run() = 0;

protected:
    ~IRunnable() = default;
};

// Stops what an object is doing and waits for it.
struct IShutdown : IObject {
    static constexpr iid_t iid = 0xFE614BF3;
    virtual result_t Shutdown() = 0;

protected:
    ~IShutdown() = default;
};

}  // namespace zel

// The two entry points every module exports with C linkage.
extern "C" {
using zelGetObjectFactoryFunction = zel::result_t (*)(zel::IServiceLocator* locator, zel::clsid_t classId,
                                                      zel::IObjectFactory** factory);
using zelCanUnloadModuleFunction = zel::result_t (*)();
}
