// A module for the host tests: it exports the two entry points and serves the
// file system and state class ids with small objects that use the locator as
// module objects do.
#include <atomic>
#include <new>

#include "encryption/class_ids.h"
#include "test_service.h"
#include "zel/allocator.h"
#include "zel/ref.h"
#include "zel/service_locator.h"

// C linkage keeps the plain name for lookup by name, and default visibility exports it even if the
// module is built with hidden symbols.
#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Counts factories as well as services, since both derive from Counted; zelCanUnloadModule reads
// it.
std::atomic<std::uint32_t> liveObjects{0};
// Never goes down, so an instance made again gets a new serial.
std::atomic<std::uint32_t> createdObjects{0};

template <class Interface>
class Counted : public Interface {
public:
    Counted() { ++liveObjects; }
    virtual ~Counted() { --liveObjects; }
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        // The count starts at 0 and the first holder raises it to 1. The result of the atomic
        // decrement is kept in a local, so just one caller sees 0 and no member is read after the
        // delete.
        const std::uint32_t remaining = --references_;
        if (remaining == 0) delete this;
        return remaining;
    }

private:
    std::atomic<std::uint32_t> references_{0};
};

// Holds memory from the host's allocator while it lives.
class TestService final : public Counted<ITestService> {
public:
    static constexpr std::size_t heldBytes = 100;

    // A constructor can't return a result, so a failure leaves the members empty and
    // CreateInstance asks Complete afterwards. A dependency of 0 means none.
    TestService(zel::IServiceLocator* locator, zel::iid_t iid, zel::iid_t dependency) : iid_(iid) {
        locator->GetService(zel::IAllocator::iid, 0, allocator_.ReceiveVoid());
        if (allocator_) memory_ = allocator_->Allocate(heldBytes);
        if (dependency) locator->GetService(dependency, 0, dependency_.ReceiveVoid());
    }
    ~TestService() override {
        // The body runs before the members are destroyed, so the allocator is still held when it
        // takes the memory back.
        if (allocator_) allocator_->Free(memory_);
    }
    bool Complete() const { return allocator_ && memory_; }

    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        // Interface id 0 is answered like the object's own id.
        if (iid != 0 && iid != iid_) {
            *object = nullptr;
            return zel::eInterfaceNotSupported;
        }
        *object = static_cast<ITestService*>(this);
        AddRef();
        return zel::sOk;
    }
    std::uint32_t Serial() override { return serial_; }

private:
    const zel::iid_t iid_;
    // Initialised before the constructor body runs, so a dependency made during that body gets a
    // higher serial than the object asking for it.
    const std::uint32_t serial_ = ++createdObjects;
    zel::Ref<zel::IAllocator> allocator_;
    zel::Ref<zel::IObject> dependency_;
    void* memory_ = nullptr;
};

class Factory final : public Counted<zel::IObjectFactory> {
public:
    Factory(zel::iid_t iid, zel::iid_t dependency) : iid_(iid), dependency_(dependency) {}

    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (iid != 0 && iid != zel::IObjectFactory::iid) {
            *object = nullptr;
            return zel::eInterfaceNotSupported;
        }
        *object = static_cast<zel::IObjectFactory*>(this);
        AddRef();
        return zel::sOk;
    }

    zel::result_t CreateInstance(zel::IServiceLocator* locator, zel::iid_t iid, void** object) override {
        *object = nullptr;
        // The holder makes the count 1, QueryInterface makes it 2 for the caller, and the return
        // leaves 1. On a failure the holder has the only reference, so the half-made service is
        // deleted.
        zel::Ref<TestService> service(new (std::nothrow) TestService(locator, iid_, dependency_));
        if (!service) return zel::eOutOfMemory;
        if (!service->Complete()) return zel::eUnexpected;
        return service->QueryInterface(iid, object);
    }

private:
    const zel::iid_t iid_;
    const zel::iid_t dependency_;
};

}  // namespace

TEST_MODULE_EXPORT zel::result_t zelGetObjectFactory(zel::IServiceLocator*, zel::clsid_t classId,
                                                     zel::IObjectFactory** factory) {
    *factory = nullptr;
    Factory* created = nullptr;
    if (classId == encryption::file_encryption::clsidFileSystem) {
        created = new (std::nothrow) Factory(iidTestFileSystem, 0);
    } else if (classId == encryption::file_encryption::clsidCryptoDiskState) {
        // The state service needs the file system service while it is made.
        created = new (std::nothrow) Factory(iidTestState, iidTestFileSystem);
    } else {
        return zel::eNotImplemented;
    }
    if (!created) return zel::eOutOfMemory;
    // Same pattern as in CreateInstance: the caller ends up with the single reference, and a
    // refused query would delete the factory.
    zel::Ref<Factory> holder(created);
    return holder->QueryInterface(zel::IObjectFactory::iid, reinterpret_cast<void**>(factory));
}

// A factory that is still held blocks unloading just as a service does.
TEST_MODULE_EXPORT zel::result_t zelCanUnloadModule() { return liveObjects.load() == 0 ? zel::sOk : zel::sFalse; }
