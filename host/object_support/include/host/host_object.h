// HostObject<I...>: the reference count and interface query of the host's own
// objects. Id 0 and every listed interface's id are answered; the first
// interface is the object itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "zel/object.h"
#include "zel/ref.h"

namespace zel::host {

template <class Primary, class... Others>
class HostObject : public Primary, public Others... {
public:
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        const std::uint32_t remaining = --references_;
        if (remaining == 0) delete this;
        return remaining;
    }
    result_t QueryInterface(iid_t iid, void** object) override {
        if (!object) return eInvalidArgument;
        *object = nullptr;
        if (iid == iidObject || iid == Primary::iid) {
            *object = static_cast<Primary*>(this);
        } else {
            (void)((iid == Others::iid ? (*object = static_cast<Others*>(this), true) : false) || ... || false);
        }
        if (!*object) return QueryOtherInterface(iid, object);
        AddRef();
        return sOk;
    }

protected:
    HostObject() = default;
    virtual ~HostObject() = default;
    // For an interface that the object hands out from another object.
    virtual result_t QueryOtherInterface(iid_t, void** object) {
        *object = nullptr;
        return eInterfaceNotSupported;
    }

private:
    std::atomic<std::uint32_t> references_{0};
};

// A new object of T with one reference held by the result.
template <class T, class... Arguments>
Ref<T> MakeHostObject(Arguments&&... arguments) {
    return Ref<T>(new T(std::forward<Arguments>(arguments)...));
}

}  // namespace zel::host
