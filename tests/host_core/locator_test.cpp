/*
 * Checks how a host finds, creates, shares and replaces services, and how long its module stays
 * loaded. A request by id goes to the host's own services, to factories registered here with
 * ZEL_HOST_SERVICE, or to classes in the test module, and the instance made is kept for later
 * requests to that host. Further tests cover failing factories, malformed requests and objects
 * that outlive their host. The last ones build hosts by hand to vary the module path and the
 * permissions of the state directory.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "host/host.h"
#include "host/host_allocator.h"
#include "host/host_object.h"
#include "host/host_service.h"
#include "host/host_tracer.h"
#include "host_fixture.h"
#include "test_service.h"
#include "zel/allocator.h"
#include "zel/event_subscription.h"
#include "zel/task_launcher.h"
#include "zel/tracer.h"

namespace {

using zel::Ref;

constexpr zel::iid_t iidRegisteredService = 0x7E570001;
std::atomic<int> registeredServicesMade{0};

struct IRegisteredService : zel::IObject {
    static constexpr zel::iid_t iid = iidRegisteredService;
    virtual zel::host::Host* Owner() = 0;

protected:
    // Protected and not virtual, so nobody can delete the object through the interface; its life
    // ends through Release.
    ~IRegisteredService() = default;
};

class RegisteredService final : public zel::host::HostObject<IRegisteredService> {
public:
    explicit RegisteredService(zel::host::Host& host) : host_(host) { ++registeredServicesMade; }
    zel::host::Host* Owner() override { return &host_; }

private:
    // A plain reference that does not keep the host alive, so Owner() is meaningful only while the
    // host exists.
    zel::host::Host& host_;
};

Ref<zel::IObject> MakeRegisteredService(zel::host::Host& host) {
    // The temporary Ref lives until the end of this expression, so the object is still alive while
    // the returned Ref is built from its raw pointer.
    return Ref<zel::IObject>(zel::host::MakeHostObject<RegisteredService>(host).Get());
}

// Ties the id to the factory at namespace scope; a host then calls the factory with itself as the
// argument, which gives each host an instance of its own.
ZEL_HOST_SERVICE(iidRegisteredService, MakeRegisteredService)

// A service whose factory asks for itself, and one whose factory throws.
constexpr zel::iid_t iidSelfNeedingService = 0x7E570002;
constexpr zel::iid_t iidThrowingService = 0x7E570003;
zel::result_t selfRequestResult = zel::sOk;

// Asks for the very service that is being made. The inner request fails, so the factory returns an
// empty Ref.
Ref<zel::IObject> MakeSelfNeedingService(zel::host::Host& host) {
    Ref<zel::IObject> itself;
    selfRequestResult = host.GetService(iidSelfNeedingService, itself.ReceiveVoid());
    return itself;
}

Ref<zel::IObject> MakeThrowingService(zel::host::Host&) { throw std::runtime_error("no backing store"); }

ZEL_HOST_SERVICE(iidSelfNeedingService, MakeSelfNeedingService)
ZEL_HOST_SERVICE(iidThrowingService, MakeThrowingService)

template <class Interface>
Ref<Interface> ServiceOf(zel::host::Host& host, zel::iid_t iid) {
    Ref<Interface> service;
    // A non-fatal check, because the fatal ones cannot be used in a function that returns a value.
    // On failure the caller gets an empty Ref.
    EXPECT_EQ(host.GetService(iid, service.ReceiveVoid()), zel::sOk) << std::hex << iid;
    return service;
}

TEST_F(HostTest, EveryServiceHasOneInstancePerHost) {
    // Mixes services of the host itself, one registered in this program and one from the module,
    // since the rule must hold whichever way a service is made.
    const zel::iid_t ids[] = {zel::IAllocator::iid, zel::ITracer::iid, zel::IEventSubscription::iid,
                              0x59CD7725, zel::ITaskLauncher::iid, iidRegisteredService, iidTestFileSystem};
    TemporaryDirectory otherState;
    // A second host in the same process over the same module, with a directory of its own, so
    // sharing through a global would show up as equal pointers.
    zel::host::Host other(TestHostOptions(otherState));
    for (zel::iid_t iid : ids) {
        auto first = ServiceOf<zel::IObject>(*host_, iid);
        auto second = ServiceOf<zel::IObject>(*host_, iid);
        auto ofOtherHost = ServiceOf<zel::IObject>(other, iid);
        ASSERT_TRUE(first && second && ofOtherHost);
        EXPECT_EQ(first, second) << std::hex << iid;
        EXPECT_NE(first, ofOtherHost) << std::hex << iid;
    }
    EXPECT_EQ(ServiceOf<IRegisteredService>(*host_, iidRegisteredService)->Owner(), host_.get());
}

TEST_F(HostTest, ModuleServicesAreMadeThroughTheModuleWithTheHostsAllocator) {
    auto state = ServiceOf<ITestService>(*host_, iidTestState);  // needs the file system service while made
    auto fileSystem = ServiceOf<ITestService>(*host_, iidTestFileSystem);
    ASSERT_TRUE(state && fileSystem);
    EXPECT_NE(state->Serial(), fileSystem->Serial());
    // Exactly two objects: the file system made on behalf of the state service is the one handed
    // out by the later request, otherwise the sum would be 300.
    EXPECT_EQ(host_->Allocator().LiveBytes(), 200u);  // both objects hold 100 bytes

    Ref<zel::IObject> unknown;
    // An id the host knows but whose class the module lacks gives a different code from an id
    // nobody knows, tested next.
    EXPECT_EQ(host_->GetService(0x69C3E0EF, unknown.ReceiveVoid()), zel::eNotImplemented);  // no such class
    EXPECT_EQ(host_->GetService(0x12345678, unknown.ReceiveVoid()), zel::eNotFound);
    EXPECT_FALSE(unknown);
}

TEST_F(HostTest, ConcurrentFirstRequestsShareOneInstance) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the references they write through stay valid, and each
    // thread fills its own slot.
    std::vector<Ref<zel::IObject>> services(8);
    for (auto& service : services) {
        threads.emplace_back([&] { host_->GetService(iidTestState, service.ReceiveVoid()); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& service : services) EXPECT_EQ(service, services[0]);
}

TEST_F(HostTest, RefusalAndReplacementSeams) {
    // From here on the host answers with this code, though its own tracer still exists.
    host_->RefuseService(zel::ITracer::iid, zel::eAccessDenied);
    Ref<zel::ITracer> tracer;
    EXPECT_EQ(host_->GetService(zel::ITracer::iid, tracer.ReceiveVoid()), zel::eAccessDenied);
    EXPECT_FALSE(tracer);

    zel::host::TraceOptions options;
    auto replacement = zel::host::MakeHostObject<zel::host::HostTracer>(options);
    // An override takes the place of the refusal, with no restore needed in between.
    host_->OverrideService(zel::ITracer::iid, Ref<zel::IObject>(static_cast<zel::ITracer*>(replacement.Get())));
    EXPECT_EQ(host_->GetService(zel::ITracer::iid, tracer.ReceiveVoid()), zel::sOk);
    EXPECT_EQ(tracer.Get(), static_cast<zel::ITracer*>(replacement.Get()));

    host_->RestoreService(zel::ITracer::iid);
    EXPECT_EQ(host_->GetService(zel::ITracer::iid, tracer.ReceiveVoid()), zel::sOk);
    // Restoring brings back the host's original tracer, not a new one.
    EXPECT_EQ(tracer.Get(), static_cast<zel::ITracer*>(&host_->Trace()));
}

TEST_F(HostTest, FailingServiceFactoriesGiveCodesNotHangs) {
    Ref<zel::IObject> service;
    // The inner request is answered with eUnexpected instead of waiting for a creation that waits
    // for it. The factory then returns nothing, which the outer request reports as eNotFound.
    EXPECT_EQ(host_->GetService(iidSelfNeedingService, service.ReceiveVoid()), zel::eNotFound);
    EXPECT_EQ(selfRequestResult, zel::eUnexpected);
    EXPECT_EQ(host_->GetService(iidThrowingService, service.ReceiveVoid()), zel::eUnexpected);
    const auto lines = host_->Trace().Captured();
    ASSERT_FALSE(lines.empty());
    // The exception does not leave GetService: its message goes to the trace as the latest line,
    // and the caller gets a code.
    EXPECT_NE(lines.back().find("no backing store"), std::string::npos);
    // A failed creation is tried again on the next request.
    EXPECT_EQ(host_->GetService(iidThrowingService, service.ReceiveVoid()), zel::eUnexpected);
}

TEST_F(HostTest, LocatorRejectsMalformedRequests) {
    // Starts as a non-null value to show that a refused request clears the pointer.
    void* service = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(host_->Locator()->GetService(zel::IAllocator::iid, 1, &service), zel::eInvalidArgument);
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(host_->Locator()->GetService(zel::IAllocator::iid, 0, nullptr), zel::eInvalidArgument);
}

TEST_F(HostTest, ModuleObjectsAreFactoryMadeAndAbsentClassesReported) {
    Ref<zel::IObjectFactory> factory;
    EXPECT_EQ(host_->GetObjectFactory(0x9E94B2CF, factory.Receive()), zel::sOk);
    Ref<ITestService> created;
    // The factory makes a new object on each call, whereas GetService hands out the host's shared
    // instance.
    EXPECT_EQ(factory->CreateInstance(host_->Locator(), iidTestFileSystem, created.ReceiveVoid()), zel::sOk);
    EXPECT_NE(created, ServiceOf<ITestService>(*host_, iidTestFileSystem));  // services are separate
    Ref<encryption::file_encryption::crypto_disk::ICryptoDiskManager> manager;
    // The test module has no manager class, so the host must report that instead of failing to
    // start.
    EXPECT_EQ(host_->CreateManager(manager.Receive()), zel::eNotImplemented);
}

bool IsLoaded(const char* path) {
    // RTLD_NOLOAD returns a handle only if the library is already loaded. That handle counts as a
    // use, so it is closed again, or this check would itself keep the module in memory.
    void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(HostLifetimeTest, ModuleIsUnloadedOnlyWhenNoObjectLives) {
    TemporaryDirectory state;
    {
        zel::host::Host host(TestHostOptions(state));
        EXPECT_TRUE(IsLoaded(TEST_MODULE_PATH));
        // Declared after the host and therefore released before it, which leaves no object when
        // the host goes.
        Ref<ITestService> released;
        EXPECT_EQ(host.GetService(iidTestFileSystem, released.ReceiveVoid()), zel::sOk);
    }
    EXPECT_FALSE(IsLoaded(TEST_MODULE_PATH));

    // Declared outside the block so that it outlives the host made inside.
    Ref<ITestService> survivor;
    {
        zel::host::Host host(TestHostOptions(state));
        host.GetService(iidTestFileSystem, survivor.ReceiveVoid());
        ASSERT_TRUE(survivor);
    }
    // The object outlived its host; its module stayed loaded, so it is callable.
    EXPECT_TRUE(IsLoaded(TEST_MODULE_PATH));
    // Calls into the module's code, which would crash had the module been unloaded.
    EXPECT_GT(survivor->Serial(), 0u);
}

TEST(HostLifetimeTest, ModuleThatCannotBeLoadedIsAClearError) {
    TemporaryDirectory state;
    auto options = TestHostOptions(state);
    options.modulePath = state.Path() / "missing.so";
    EXPECT_THROW(zel::host::Host{options}, std::runtime_error);
    // dladdr names the file that contains this function. Unlike missing.so that file exists, so
    // the failure has to come from something other than a missing file.
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&zel::host::Host::DefaultModulePath), &info);
    options.modulePath = info.dli_fname;  // a library without the module's exports
    EXPECT_THROW(zel::host::Host{options}, std::runtime_error);
}

TEST(HostLifetimeTest, HostWithoutModuleOffersItsOwnServices) {
    TemporaryDirectory state;
    auto options = TestHostOptions(state);
    options.loadModule = false;
    zel::host::Host host(options);
    EXPECT_TRUE(host.Service<zel::IAllocator>());
    Ref<zel::IObject> service;
    // Without a module the answer is eNotInitialized, which tells this case apart from an unknown
    // id.
    EXPECT_EQ(host.GetService(iidTestFileSystem, service.ReceiveVoid()), zel::eNotInitialized);
    EXPECT_TRUE(std::filesystem::is_directory(state.Path() / "state"));
}

// A state directory that is created is the owner's alone; an existing one is
// used only when nobody else could have put a record there (a private one:
// when nobody else may enter it), and otherwise refused with the reason.
TEST(HostLifetimeTest, StateDirectoryMustBePrivate) {
    TemporaryDirectory state;
    auto options = TestHostOptions(state);
    options.loadModule = false;
    { zel::host::Host created(options); }
    struct stat status {};
    ASSERT_EQ(::stat(options.stateDirectory.c_str(), &status), 0);
    // The mask drops the file type bits. The directory outlives the host that created it, and the
    // cases below reuse it.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Group write access is refused even when no private directory is demanded. 0755 lets others
    // in without letting them write, so the demand for privacy decides. A foreign owner is refused
    // even with 0700.
    struct Case {
        mode_t mode;
        std::optional<uid_t> owner;
        bool mustBePrivate;
        bool refused;
    } cases[] = {
        {0700, std::nullopt, true, false},
        {0770, std::nullopt, false, true},
        {0755, std::nullopt, false, false},
        {0755, std::nullopt, true, true},
        {0700, uid_t(65534), false, true},
    };
    for (const Case& entry : cases) {
        if (entry.owner && ::geteuid() != 0) continue;  // only root can give a directory away
        // Mode and owner are both set again for each case, so nothing carries over from the one
        // before.
        ASSERT_EQ(::chmod(options.stateDirectory.c_str(), entry.mode), 0);
        // A case without an owner gets the current user, and -1 leaves the group unchanged.
        ASSERT_EQ(::chown(options.stateDirectory.c_str(), entry.owner.value_or(::geteuid()), -1), 0);
        options.privateStateDirectory = entry.mustBePrivate;
        try {
            zel::host::Host host(options);
            // Reached only if the constructor did not throw, so a case marked as refused fails
            // here.
            EXPECT_FALSE(entry.refused) << std::oct << entry.mode;
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(entry.refused) << std::oct << entry.mode << ": " << error.what();
            // The message has to name the directory, so that the user knows which one to correct.
            EXPECT_NE(std::string(error.what()).find(options.stateDirectory.string()), std::string::npos);
        }
    }
}

}  // namespace
