// Class factories of the module's class table.
//
//   { clsidFileSystem, &zel::CreateFactoryObject<zel::ClassFactory<common::FileSystemImpl>> },
//   { clsidOneDriveCommander, &zel::CreateFactoryObject<zel::PlaceholderFactory> },
#pragma once

#include <type_traits>

#include "frame/object.h"

namespace zel {

namespace detail {
// Call inside a catch handler: maps the exception, traced at 300 with
// "Exception during object construction: " when the locator gives a tracer.
result_t MapConstructionException(IServiceLocator* locator) noexcept;
}  // namespace detail

// The creation algorithm of a factory's CreateInstance: the allocator from
// the locator (its refusal code is returned), memory from it, construction,
// FinalConstruct (a failure destroys the object and is returned), then the
// query for `iid` (an id T does not answer destroys the object: 0x80000001).
// Construction failures are mapped and traced. Nothing escapes.
template <class T>
result_t CreateObjectInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept {
    if (!out) return eInvalidArgument;
    *out = nullptr;
    if (!locator) return eInvalidArgument;
    Ref<IAllocator> allocator;
    if (const result_t result = QueryService(locator, allocator); Failed(result)) return result;

    using Completed = Object<T, LocatorObjectFactory>;
    Ref<Completed> object;
    try {
        if constexpr (detail::BuildableFrom<Completed, IServiceLocator*>) {
            object = Ref<Completed>(Completed::Construct(allocator.Get(), locator));
        } else {
            object = Ref<Completed>(Completed::Construct(allocator.Get()));
        }
        if (const result_t result = object->RunFinalConstruct(); Failed(result)) return result;
    } catch (...) {
        return detail::MapConstructionException(locator);
    }
    return object->QueryInterface(iid, out);
}

// The factory of class T: holds only its reference count.
template <class T>
class GenericObjectFactory : public IObjectFactory {
public:
    using Interfaces = zel::Interfaces<IObjectFactory>;

    result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override {
        return CreateObjectInstance<T>(locator, iid, out);
    }

protected:
    ~GenericObjectFactory() = default;
};

// The factory of a class that is not built: CreateInstance answers 0x80000043.
class NotImplementedObjectFactory : public IObjectFactory {
public:
    using Interfaces = zel::Interfaces<IObjectFactory>;

    result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override;

protected:
    ~NotImplementedObjectFactory() = default;
};

template <class T>
using ClassFactory = Object<GenericObjectFactory<T>, SimpleObjectFactory>;
using PlaceholderFactory = Object<NotImplementedObjectFactory, SimpleObjectFactory>;

// Creates one factory object on the ordinary heap and queries it for
// IObjectFactory into `out` (one reference for the caller). Failures are
// mapped as in CreateObjectInstance. Nothing escapes.
template <class Factory>
result_t CreateFactoryObject(IServiceLocator* locator, IObjectFactory** out) noexcept {
    if (!out) return eInvalidArgument;
    *out = nullptr;
    try {
        Ref<Factory> factory(Factory::Construct(nullptr));
        return factory->QueryInterface(IObjectFactory::iid, reinterpret_cast<void**>(out));
    } catch (...) {
        return detail::MapConstructionException(locator);
    }
}

using FactoryCreator = result_t (*)(IServiceLocator* locator, IObjectFactory** out) noexcept;

}  // namespace zel
