/*
 * Builds the error object for a failed serializer call: a result code, a description and a linked
 * chain of field contexts. MakeSerializationError turns the path vector into that chain, and the
 * error object gives out the first link through QueryInterface. From there a caller walks outward
 * with GetNext until it gets sFalse.
 */
#include "host/serialization/serialization_error.h"

#include <memory>

#include "host/host_object.h"

namespace zel::host {
namespace {

class FieldErrorContext final : public HostObject<IFieldErrorContext> {
public:
    FieldErrorContext(FieldPathEntry entry, Ref<IFieldErrorContext> next)
        : entry_(std::move(entry)), next_(std::move(next)) {}

    // The names are handed out as c_str() pointers into entry_, so a pointer kept from them is
    // good only while this context is still referenced.
    result_t GetInfo(FieldErrorInfo* info) override {
        if (!info) return eInvalidArgument;
        *info = {entry_.objectName.c_str(), entry_.fieldName.c_str(), entry_.fieldIsValue, entry_.arrayItemIndex};
        return sOk;
    }
    // Copying the Ref before Detach gives the caller a reference of its own and leaves next_ in
    // place. The last link writes null and returns sFalse.
    result_t GetNext(IFieldErrorContext** next) override {
        if (!next) return eInvalidArgument;
        *next = Ref<IFieldErrorContext>(next_).Detach();
        return *next ? sOk : sFalse;
    }

private:
    FieldPathEntry entry_;
    Ref<IFieldErrorContext> next_;
};

class SerializationError final : public HostObject<ISerializationError> {
public:
    SerializationError(result_t result, std::u16string description, Ref<IFieldErrorContext> firstContext)
        : result_(result), description_(std::move(description)), firstContext_(std::move(firstContext)) {}

    result_t GetResult(result_t* result) override {
        if (!result) return eInvalidArgument;
        *result = result_;
        return sOk;
    }
    result_t GetDescription(string16_t* description) override {
        if (!description) return eInvalidArgument;
        *description = description_;
        return sOk;
    }

    // The chain's first link is another object, answered here.
    result_t QueryInterface(iid_t iid, void** object) override {
        if (iid != IFieldErrorContext::iid) return HostObject::QueryInterface(iid, object);
        if (!object) return eInvalidArgument;
        *object = Ref<IFieldErrorContext>(firstContext_).Detach();
        // An error made with an empty path has no first link, so the caller gets null and
        // eInterfaceNotSupported.
        return *object ? sOk : eInterfaceNotSupported;
    }

private:
    result_t result_;
    std::u16string description_;
    Ref<IFieldErrorContext> firstContext_;
};

}  // namespace

Ref<ISerializationError> MakeSerializationError(result_t result, std::u16string description,
                                                std::vector<FieldPathEntry> path) {
    Ref<IFieldErrorContext> chain;
    // A link takes its successor at construction, so the chain is built from the back: for the
    // path {a, b}, b is made first with no successor, then a pointing to b, and a becomes the
    // first link.
    for (auto entry = path.rbegin(); entry != path.rend(); ++entry) {
        chain = MakeHostObject<FieldErrorContext>(std::move(*entry), std::move(chain));
    }
    return MakeHostObject<SerializationError>(result, std::move(description), std::move(chain));
}

}  // namespace zel::host
