// The object machinery of the module: reference counts, the module lock,
// QueryInterface from a list of interfaces, FinalConstruct/FinalRelease, and
// the holders of host services.
//
//   class DiskThing : public IDiskThing, public zel::AllocatorProvider, public zel::TracerProvider,
//                     public zel::ServiceLocatorProvider {
//   public:
//       using Interfaces = zel::Interfaces<IDiskThing>;   // the first answers id 0
//       explicit DiskThing(zel::IServiceLocator* locator);  // public
//   protected:
//       zel::result_t FinalConstruct();                     // optional, public or protected
//       void FinalRelease();                                // optional, public or protected
//       ~DiskThing();                                       // protected: only Release destroys
//   };
//   zel::Ref<DiskThing> thing = zel::MakeObject<DiskThing>(locator);
//
// A class with several interfaces derives from zel::Implements<I1, I2, ...>
// (instead of the interfaces themselves) so that AddRef and Release of the
// class are unambiguous and zel::Ref<Class> works.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "frame/exceptions.h"
#include "zel/allocator.h"
#include "zel/object.h"
#include "zel/ref.h"
#include "zel/result.h"
#include "zel/service_locator.h"
#include "zel/tracer.h"

namespace zel {

// Live factories and objects of the module. Safe for concurrent use.
std::uint32_t ModuleLockCount() noexcept;

namespace detail {
void IncrementModuleLock() noexcept;
void DecrementModuleLock() noexcept;
}  // namespace detail

// Holds the module lock from before the object's constructor runs until
// after its destructor has run.
template <class T>
class ObjectModuleAutoLockTyped {
protected:
    ObjectModuleAutoLockTyped() noexcept { detail::IncrementModuleLock(); }
    ObjectModuleAutoLockTyped(const ObjectModuleAutoLockTyped&) noexcept { detail::IncrementModuleLock(); }
    ObjectModuleAutoLockTyped& operator=(const ObjectModuleAutoLockTyped&) noexcept { return *this; }
    ~ObjectModuleAutoLockTyped() { detail::DecrementModuleLock(); }
};

// The interfaces a class answers in QueryInterface; the first also answers 0.
template <class Primary, class... Others>
struct Interfaces {
    template <class T>
    static bool Find(T* object, iid_t iid, void** out) noexcept {
        if (iid == iidObject || iid == Primary::iid) {
            *out = static_cast<Primary*>(object);
            return true;
        }
        return ((iid == Others::iid ? (*out = static_cast<Others*>(object), true) : false) || ...);
    }
};

// Base of a class with several interfaces: one AddRef, Release and
// QueryInterface for all of them.
template <class... Bases>
class Implements : public Bases... {
public:
    std::uint32_t AddRef() override = 0;
    std::uint32_t Release() override = 0;
    result_t QueryInterface(iid_t iid, void** object) override = 0;

protected:
    Implements() = default;
    ~Implements() = default;
};

// Memory policies of Object: the host's allocator service, or the ordinary heap.
struct LocatorObjectFactory {};
struct SimpleObjectFactory {};

namespace detail {
struct NoAllocator {};

// Whether `Completed` can be built from the arguments (without needing its
// private destructor, which std::is_constructible would).
template <class Completed, class... Args>
concept BuildableFrom = requires(void* memory, Args&&... args) {
    ::new (memory) Completed(std::forward<Args>(args)...);
};
}  // namespace detail

// T completed with its reference count, the module lock and QueryInterface.
// Created only through the functions below (count 0 after creation).
template <class T, class Policy = LocatorObjectFactory>
class Object final : private ObjectModuleAutoLockTyped<T>, public T {
    static constexpr bool usesAllocator = std::is_same_v<Policy, LocatorObjectFactory>;

public:
    using T::T;

    // Allocates from `allocator` (LocatorObjectFactory) or the heap and
    // constructs. A null allocation throws std::bad_alloc; what the
    // constructor throws propagates after the memory is given back.
    template <class... Args>
    static Object* Construct([[maybe_unused]] IAllocator* allocator, Args&&... args) {
        void* memory = nullptr;
        if constexpr (usesAllocator) {
            memory = allocator ? allocator->Allocate(sizeof(Object)) : nullptr;
            if (!memory) throw std::bad_alloc();
        } else {
            memory = ::operator new(sizeof(Object));
        }
        try {
            auto* object = ::new (memory) Object(std::forward<Args>(args)...);
            if constexpr (usesAllocator) object->memoryAllocator_ = Ref<IAllocator>(allocator);
            return object;
        } catch (...) {
            if constexpr (usesAllocator) {
                allocator->Free(memory);
            } else {
                ::operator delete(memory);
            }
            throw;
        }
    }

    std::uint32_t AddRef() noexcept override { return ++referenceCount_; }

    std::uint32_t Release() noexcept override {
        const std::uint32_t count = --referenceCount_;
        if (count == 0) Destroy();
        return count;
    }

    result_t QueryInterface(iid_t iid, void** out) noexcept override {
        if (!out) return eInvalidArgument;
        void* found = nullptr;
        if (!T::Interfaces::Find(static_cast<T*>(this), iid, &found)) {
            if constexpr (!KeepsOutOnUnknownInterface()) *out = nullptr;
            return eInterfaceNotSupported;
        }
        *out = found;
        AddRef();
        return sOk;
    }

    // Calls T's FinalConstruct if it has one; sOk otherwise.
    result_t RunFinalConstruct() {
        if constexpr (requires { this->FinalConstruct(); }) {
            return this->FinalConstruct();
        } else {
            return sOk;
        }
    }

private:
    ~Object() = default;

    static constexpr bool KeepsOutOnUnknownInterface() {
        if constexpr (requires { T::keepsOutOnUnknownInterface; }) {
            return T::keepsOutOnUnknownInterface;
        } else {
            return false;
        }
    }

    void RunFinalRelease() noexcept {
        if constexpr (requires { this->FinalRelease(); }) {
            try {
                this->FinalRelease();
            } catch (...) {
            }
        }
    }

    // FinalRelease, destructor (which releases the module lock last), then the
    // memory goes back; the allocator is kept alive by an extra reference.
    void Destroy() noexcept {
        if constexpr (usesAllocator) {
            Ref<IAllocator> allocator = memoryAllocator_;
            RunFinalRelease();
            this->~Object();
            allocator->Free(this);
        } else {
            RunFinalRelease();
            this->~Object();
            ::operator delete(static_cast<void*>(this));
        }
    }

    std::atomic<std::uint32_t> referenceCount_{0};
    [[no_unique_address]] std::conditional_t<usesAllocator, Ref<IAllocator>, detail::NoAllocator> memoryAllocator_;
};

// The service `iid` (by default I::iid) from the locator into `out`. A null
// locator gives 0x80000046; a success without an object gives 0x80000040.
template <class I>
result_t QueryService(IServiceLocator* locator, Ref<I>& out, iid_t iid = I::iid) noexcept {
    out.Reset();
    if (!locator) return eInvalidArgument;
    const result_t result = locator->GetService(iid, 0, out.ReceiveVoid());
    if (Failed(result)) {
        out.Reset();
        return result;
    }
    return out ? result : eUnexpected;
}

// The service or a GetInterfaceException with the locator's code and the id.
template <class I>
Ref<I> GetService(IServiceLocator* locator, iid_t iid = I::iid) {
    Ref<I> service;
    const result_t result = QueryService(locator, service, iid);
    if (Failed(result)) throw GetInterfaceException(result, iid);
    return service;
}

// Holders of host services, obtained at construction (a refusal throws
// GetInterfaceException). As bases, in this order.
class AllocatorProvider {
public:
    explicit AllocatorProvider(IServiceLocator* locator) : allocator_(GetService<IAllocator>(locator)) {}
    IAllocator* Allocator() const noexcept { return allocator_.Get(); }

private:
    Ref<IAllocator> allocator_;
};

class TracerProvider {
public:
    explicit TracerProvider(IServiceLocator* locator) : tracer_(GetService<ITracer>(locator)) {}
    ITracer* Tracer() const noexcept { return tracer_.Get(); }

private:
    Ref<ITracer> tracer_;
};

class ServiceLocatorProvider {
public:
    explicit ServiceLocatorProvider(IServiceLocator* locator);
    IServiceLocator* ServiceLocator() const noexcept { return locator_.Get(); }

private:
    Ref<IServiceLocator> locator_;
};

// The three holders together, for classes that use all of them.
class HostServiceProviders : public AllocatorProvider, public TracerProvider, public ServiceLocatorProvider {
public:
    explicit HostServiceProviders(IServiceLocator* locator)
        : AllocatorProvider(locator), TracerProvider(locator), ServiceLocatorProvider(locator) {}
};

// Creates T (memory from the locator's allocator), passing the locator to T's
// constructor when it takes one, then runs FinalConstruct. Throws on failure
// (a FinalConstruct failure as CheckResultFailedException with its code).
template <class T, class... Args>
Ref<T> MakeObject(IServiceLocator* locator, Args&&... args);

// Creates T on the ordinary heap (objects without host services).
template <class T, class... Args>
Ref<T> MakeSimpleObject(Args&&... args);

namespace detail {
[[noreturn]] void ThrowFinalConstructFailed(result_t result);

template <class T, class Completed>
Ref<T> FinishCreation(Completed* object) {
    Ref<Completed> holder(object);
    const result_t result = holder->RunFinalConstruct();
    if (Failed(result)) ThrowFinalConstructFailed(result);
    return Ref<T>(static_cast<T*>(holder.Get()));
}
}  // namespace detail

template <class T, class... Args>
Ref<T> MakeObject(IServiceLocator* locator, Args&&... args) {
    using Completed = Object<T, LocatorObjectFactory>;
    Ref<IAllocator> allocator = GetService<IAllocator>(locator);
    Completed* object = nullptr;
    if constexpr (detail::BuildableFrom<Completed, IServiceLocator*, Args&&...>) {
        object = Completed::Construct(allocator.Get(), locator, std::forward<Args>(args)...);
    } else {
        object = Completed::Construct(allocator.Get(), std::forward<Args>(args)...);
    }
    return detail::FinishCreation<T>(object);
}

template <class T, class... Args>
Ref<T> MakeSimpleObject(Args&&... args) {
    using Completed = Object<T, SimpleObjectFactory>;
    return detail::FinishCreation<T>(Completed::Construct(nullptr, std::forward<Args>(args)...));
}

}  // namespace zel
