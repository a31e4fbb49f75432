// The operations objects and helpers behind the record descriptors.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "zel/record_descriptor.h"
#include "zel/string.h"

namespace encryption::file_encryption::common {

// Holds the construct, create and assign steps that both forms of SerObjDescriptorImpl forward to.
// Objects travel as void pointers, so the caller must pass ones that really refer to a T. Running
// out of memory becomes a result code; other exceptions from T pass through to the caller.
template <class T>
class SerObjDescriptorImplBase {
protected:
    // storage must be raw memory, large enough and aligned for T; an object already living there
    // would not be destroyed. A null source asks for a default value, any other source is copied.
    static zel::result_t ConstructAt(void* storage, const void* source) {
        try {
            if (source) {
                new (storage) T(*static_cast<const T*>(source));
            } else {
                new (storage) T();
            }
            return zel::sOk;
        } catch (const std::bad_alloc&) {
            return zel::eOutOfMemory;
        }
    }
    // Null covers a missing allocator, a failed allocation and a failed constructor alike. On
    // success the caller owns the object: it has to run DestroyInPlace and then free the memory
    // through the same allocator.
    static void* CreateWith(zel::IAllocator* allocator, const void* source) {
        if (!allocator) return nullptr;
        void* storage = allocator->Allocate(sizeof(T));
        if (!storage) return nullptr;
        if (zel::Failed(ConstructAt(storage, source))) {
            // The constructor failed, so there is no object to destroy and just the memory goes
            // back.
            allocator->Free(storage);
            return nullptr;
        }
        return storage;
    }
    // target must already hold a live T, unlike the storage of ConstructAt, and neither pointer
    // may be null.
    static zel::result_t AssignTo(void* target, const void* source) {
        try {
            *static_cast<T*>(target) = *static_cast<const T*>(source);
            return zel::sOk;
        } catch (const std::bad_alloc&) {
            return zel::eOutOfMemory;
        }
    }
};

// The operations object of a record type (or a single UTF-16 code unit).
template <class T>
class SerObjDescriptorImpl final : public zel::SerObjDescriptorHelper, SerObjDescriptorImplBase<T> {
    using Base = SerObjDescriptorImplBase<T>;

public:
    zel::result_t ConstructInPlace(void* storage, const void* source) const override {
        return Base::ConstructAt(storage, source);
    }
    void* Create(zel::IAllocator* allocator, const void* source) const override {
        return Base::CreateWith(allocator, source);
    }
    // Ends the object's life but keeps its memory, which may be part of a larger record or still
    // has to go back to an allocator.
    void DestroyInPlace(void* object) const override { static_cast<T*>(object)->~T(); }
    zel::result_t Assign(void* target, const void* source) const override { return Base::AssignTo(target, source); }
    // Nothing is moved, and false tells the caller that both objects are unchanged.
    bool Transfer(void*, void*) const override { return false; }
};

// The UTF-16 string's operations object.
template <>
class SerObjDescriptorImpl<zel::string16_t> final : public zel::SerStringDescriptorHelper,
                                                     SerObjDescriptorImplBase<zel::string16_t> {
    using Base = SerObjDescriptorImplBase<zel::string16_t>;

public:
    zel::result_t ConstructInPlace(void* storage, const void* source) const override {
        return Base::ConstructAt(storage, source);
    }
    void* Create(zel::IAllocator* allocator, const void* source) const override {
        return Base::CreateWith(allocator, source);
    }
    // The local alias gives the destructor call a plain name, as the string type is otherwise
    // written with its namespace.
    void DestroyInPlace(void* object) const override {
        using String = zel::string16_t;
        static_cast<String*>(object)->~String();
    }
    zel::result_t Assign(void* target, const void* source) const override { return Base::AssignTo(target, source); }
    bool Transfer(void*, void*) const override { return false; }
    // The text is not copied: the returned pointer leads into the string and holds until the
    // string is changed or destroyed. length counts UTF-16 units.
    zel::result_t GetText(const void* string, const char16_t** text, std::size_t* length) const override {
        if (!string || !text || !length) return zel::eInvalidArgument;
        const auto& value = *static_cast<const zel::string16_t*>(string);
        *text = value.data();
        *length = value.size();
        return zel::sOk;
    }
    zel::result_t SetText(void* string, const char16_t* text, std::size_t length) const override {
        // A null text is accepted together with length 0 and empties the string.
        if (!string || (!text && length != 0)) return zel::eInvalidArgument;
        try {
            // The literal stands in for a null text, so assign gets a valid pointer even for
            // length 0.
            static_cast<zel::string16_t*>(string)->assign(text ? text : u"", length);
            return zel::sOk;
        } catch (const std::bad_alloc&) {
            return zel::eOutOfMemory;
        }
    }
};

// One constant object without state serves all uses of a type, so its address can be handed out
// with no ownership to track.
template <class T>
inline const SerObjDescriptorImpl<T> serObjDescriptor{};

template <class E>
const zel::RecordDescriptor* ElementDescriptorOf() {
    // Decided at compile time: an element type with a static Descriptor() yields that descriptor,
    // any other type yields null, which GetElementDescriptor reports as eNotFound.
    if constexpr (requires { E::Descriptor(); }) {
        return &E::Descriptor();
    } else {
        return nullptr;
    }
}

// Lets code that knows a field just as a void pointer resize a vector and reach its elements. The
// pointer must refer to exactly this Vector type, which cannot be checked at run time.
template <class Vector>
class SerVectorHelperImpl final : public zel::SerVectorHelper {
    using Element = typename Vector::value_type;

public:
    zel::result_t Resize(void* vector, std::uint32_t count) const override {
        if (!vector) return zel::eInvalidArgument;
        try {
            // Shrinking destroys the elements past count. Growing may move the storage, so
            // pointers from an earlier GetElement must be fetched again.
            static_cast<Vector*>(vector)->resize(count);
            return zel::sOk;
        } catch (const std::bad_alloc&) {
            return zel::eOutOfMemory;
        } catch (const std::length_error&) {
            // A count above the vector's maximum size is reported in the same way as a failed
            // allocation.
            return zel::eOutOfMemory;
        }
    }
    zel::result_t GetCount(const void* vector, std::uint32_t* count) const override {
        if (!vector || !count) return zel::eInvalidArgument;
        const auto size = static_cast<const Vector*>(vector)->size();
        // Refused because the cast below would cut the value: a size of 0x100000000 would be
        // reported as 0.
        if (size > 0xFFFFFFFFu) return zel::eInvalidSize;
        *count = static_cast<std::uint32_t>(size);
        return zel::sOk;
    }
    zel::result_t GetElement(void* vector, std::uint32_t index, void** element) const override {
        if (!vector || !element) return zel::eInvalidArgument;
        auto& elements = *static_cast<Vector*>(vector);
        // With three elements the valid indexes are 0 to 2, and an empty vector accepts none.
        if (index >= elements.size()) return zel::eInvalidArgument;
        *element = &elements[index];
        return zel::sOk;
    }
    zel::result_t GetElementDescriptor(const zel::RecordDescriptor** descriptor) const override {
        if (!descriptor) return zel::eInvalidArgument;
        *descriptor = ElementDescriptorOf<Element>();
        return *descriptor ? zel::sOk : zel::eNotFound;
    }
    // This is also the distance in bytes between neighbouring elements, since a vector stores them
    // without gaps.
    zel::result_t GetElementSize(std::uint32_t* size) const override {
        if (!size) return zel::eInvalidArgument;
        *size = static_cast<std::uint32_t>(sizeof(Element));
        return zel::sOk;
    }
};

// For a field that is no vector.
class NoSerVectorHelperImpl final : public zel::SerVectorHelper {
public:
    // These methods look at no argument, so even a null pointer gives eNotSupported and not
    // eInvalidArgument.
    zel::result_t Resize(void*, std::uint32_t) const override { return zel::eNotSupported; }
    zel::result_t GetCount(const void*, std::uint32_t*) const override { return zel::eNotSupported; }
    zel::result_t GetElement(void*, std::uint32_t, void**) const override { return zel::eNotSupported; }
    zel::result_t GetElementDescriptor(const zel::RecordDescriptor**) const override { return zel::eNotSupported; }
    zel::result_t GetElementSize(std::uint32_t*) const override { return zel::eNotSupported; }
};

template <class Vector>
inline const SerVectorHelperImpl<Vector> serVectorHelper{};

template <class T>
class SerOptionalHelperImpl final : public zel::SerOptionalHelper {
public:
    // The pointer is used unchecked here, as in GetValue and Reset; Emplace does test for null.
    bool HasValue(const void* optional) const override {
        return static_cast<const std::optional<T>*>(optional)->has_value();
    }
    void* GetValue(void* optional) const override {
        auto& value = *static_cast<std::optional<T>*>(optional);
        // An empty optional gives null, so one call both tests for the value and fetches it. The
        // pointer holds until Reset or Emplace.
        return value ? &*value : nullptr;
    }
    zel::result_t Emplace(void* optional, void** value) const override {
        if (!optional || !value) return zel::eInvalidArgument;
        try {
            *value = &static_cast<std::optional<T>*>(optional)->emplace();
            return zel::sOk;
        } catch (const std::bad_alloc&) {
            return zel::eOutOfMemory;
        }
    }
    void Reset(void* optional) const override { static_cast<std::optional<T>*>(optional)->reset(); }
    // Gives the caller the means to copy or assign the contained value without knowing its type.
    // For string16_t this is the specialization that also offers GetText and SetText.
    const zel::SerObjDescriptorHelper* ValueOperations() const override { return &serObjDescriptor<T>; }
};

template <class T>
inline const SerOptionalHelperImpl<T> serOptionalHelper{};

}  // namespace encryption::file_encryption::common
