// HostObject: reference counting and interface queries for the host's own
// service objects, which live on the ordinary heap.
//
//   class MyService final : public zel::host::HostObject<zel::IMyService> { ... };
//   zel::Ref<MyService> service = zel::host::MakeHostObject<MyService>(arguments...);
//
// QueryInterface answers 0 with the first interface and the iid of every
// listed interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "zel/object.h"
#include "zel/ref.h"

namespace zel::host {

template <class FirstInterface, class... OtherInterfaces>
class HostObject : public FirstInterface, public OtherInterfaces... {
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
        if (iid == iidObject) {
            *object = static_cast<FirstInterface*>(this);
        } else {
            const bool found = Answer<FirstInterface>(iid, object) || (Answer<OtherInterfaces>(iid, object) || ...);
            if (!found) return eInterfaceNotSupported;
        }
        AddRef();
        return sOk;
    }

protected:
    HostObject() = default;
    virtual ~HostObject() = default;

private:
    template <class Interface>
    bool Answer(iid_t iid, void** object) {
        if (iid != Interface::iid) return false;
        *object = static_cast<Interface*>(this);
        return true;
    }

    std::atomic<std::uint32_t> references_{0};
};

// A new object with one reference, held by the returned Ref.
template <class T, class... Arguments>
Ref<T> MakeHostObject(Arguments&&... arguments) {
    return Ref<T>(new T(std::forward<Arguments>(arguments)...));
}

}  // namespace zel::host
