// Reference counting and interface queries for the service's zel objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <tuple>
#include <utility>

#include "zel/object.h"
#include "zel/ref.h"

namespace encryption::warden {

// Implements IObject for a class answering `Interfaces`; the first one also
// answers id 0. Destroys the object when the last reference goes.
template <class... Interfaces>
class ObjectBase : public Interfaces... {
public:
    std::uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    std::uint32_t Release() override {
        const std::uint32_t remaining = references_.fetch_sub(1) - 1;
        if (remaining == 0) delete this;
        return remaining;
    }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (!object) return zel::eInvalidArgument;
        *object = nullptr;
        using Primary = std::tuple_element_t<0, std::tuple<Interfaces...>>;
        if (iid == zel::iidObject) *object = static_cast<zel::IObject*>(static_cast<Primary*>(this));
        ((*object == nullptr && iid == Interfaces::iid ? (*object = static_cast<Interfaces*>(this)) : nullptr), ...);
        if (!*object) return zel::eInterfaceNotSupported;
        AddRef();
        return zel::sOk;
    }

protected:
    ObjectBase() = default;
    virtual ~ObjectBase() = default;

private:
    std::atomic<std::uint32_t> references_{1};
};

// A new object with its one reference.
template <class T, class... Arguments>
zel::Ref<T> MakeObject(Arguments&&... arguments) {
    return zel::Ref<T>::Attach(new T(std::forward<Arguments>(arguments)...));
}

// Runs the body of a public operation; no exception leaves it.
template <class Body>
zel::result_t GuardedCall(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    } catch (...) {
        return zel::eUnexpected;
    }
}

}  // namespace encryption::warden
