// Ref<T>: the smart reference for zel interfaces. Copying adds a reference,
// destruction releases it, and out parameters receive into it, so that no
// code has to call AddRef or Release by hand.
#pragma once

#include <cstddef>
#include <utility>

#include "zel/object.h"

namespace zel {

template <class T>
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    // Adds a reference to `object`.
    explicit Ref(T* object) noexcept : object_(object) {
        if (object_) object_->AddRef();
    }
    Ref(const Ref& other) noexcept : Ref(other.object_) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <class U>
    Ref(const Ref<U>& other) noexcept : Ref(static_cast<T*>(other.Get())) {}
    ~Ref() { Reset(); }

    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    // Takes over a reference that the caller already owns.
    static Ref Attach(T* object) noexcept {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    // Gives the reference away without releasing it.
    T* Detach() noexcept { return std::exchange(object_, nullptr); }

    void Reset() noexcept {
        if (T* object = std::exchange(object_, nullptr)) object->Release();
    }

    // Releases what is held and returns the slot for an out parameter.
    T** Receive() noexcept {
        Reset();
        return &object_;
    }
    void** ReceiveVoid() noexcept { return reinterpret_cast<void**>(Receive()); }

    T* Get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Queries the held object for U::iid into `out`.
    template <class U>
    result_t QueryInto(Ref<U>& out) const noexcept {
        if (!object_) return eInvalidArgument;
        return object_->QueryInterface(U::iid, out.ReceiveVoid());
    }

private:
    T* object_ = nullptr;
};

template <class T, class U>
bool operator==(const Ref<T>& left, const Ref<U>& right) noexcept {
    return left.Get() == right.Get();
}

}  // namespace zel
