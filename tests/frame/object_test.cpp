/*
 * Exercises the life of a reference-counted object from factory to destruction, with fake host
 * services. A factory or MakeObject takes memory and services through the locator, runs the
 * constructor and then FinalConstruct; the last release runs FinalRelease and the destructor.
 * Widget writes these steps into a global journal, together with the module lock count it saw. The
 * fixture clears the journal before each test and afterwards checks that locks, memory and
 * references are all back where they started. Failures are provoked through the journal or by
 * making the locator or allocator refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "frame/class_factory.h"
#include "frame/object.h"

namespace {

using zel::testing::FakeLocator;

struct IWidget : zel::IObject {
    static constexpr zel::iid_t iid = 0x11110001;
    virtual int Value() = 0;

protected:
    ~IWidget() = default;
};

struct IGadget : zel::IObject {
    static constexpr zel::iid_t iid = 0x11110002;
    virtual int Gadget() = 0;

protected:
    ~IGadget() = default;
};

// Has no methods of its own. It only gives Widget one more service to ask for, whose refusal can
// be recognised by its id in messages.
struct INeeded : zel::IObject {
    static constexpr zel::iid_t iid = 0x13C3D4EF;

protected:
    ~INeeded() = default;
};

// What the widgets did, and what the module lock and the allocator looked like then.
struct Journal {
    std::vector<std::string> steps;
    // Returned by FinalConstruct, so a test sets it before creating a widget.
    zel::result_t finalConstructResult = zel::sOk;
    bool throwInFinalConstruct = false;
    // Widgets whose constructor body ran and whose destructor has not.
    int live = 0;
};
// Global because a factory creates the widgets and passes them nothing but the locator.
Journal journal;

// The main test object: two interfaces, three host services through its bases and a fourth as a
// member. The bases are set up before the member, so a refusal of the last service happens when
// the others are already held and must be given back.
class Widget : public zel::Implements<IWidget, IGadget>,
               public zel::AllocatorProvider,
               public zel::TracerProvider,
               public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<IWidget, IGadget>;

    explicit Widget(zel::IServiceLocator* locator)
        : AllocatorProvider(locator),
          TracerProvider(locator),
          ServiceLocatorProvider(locator),
          needed_(zel::GetService<INeeded>(locator)) {
        // Reached only if all services were obtained. When one is refused, neither this body nor
        // the destructor runs, so the counter stays balanced.
        ++journal.live;
        journal.steps.push_back("construct " + std::to_string(zel::ModuleLockCount()));
    }
    int Value() override { return 7; }
    int Gadget() override { return 8; }

    zel::result_t FinalConstruct() {
        journal.steps.push_back("FinalConstruct");
        // Throwing takes precedence over the configured result code.
        if (journal.throwInFinalConstruct) throw std::runtime_error("final construct threw");
        return journal.finalConstructResult;
    }
    void FinalRelease() { journal.steps.push_back("FinalRelease " + std::to_string(zel::ModuleLockCount())); }

protected:
    ~Widget() {
        --journal.live;
        journal.steps.push_back("destroy");
    }

private:
    // Holds a reference for the widget's whole life, which the fixture sees in the count of the
    // fake service.
    zel::Ref<INeeded> needed_;
};

// A class without services, FinalConstruct or FinalRelease.
class Plain : public IWidget {
public:
    using Interfaces = zel::Interfaces<IWidget>;
    int Value() override { return 1; }

protected:
    ~Plain() = default;
};

class Needed final : public zel::testing::Counted<INeeded> {};

// Offers all needed services and compares the state after each test with the state before it, so
// any test that leaks a lock, a block or a reference fails in TearDown.
class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        journal = {};
        locator.Offer(INeeded::iid, &needed);
        // The lock count is global to the process, so tests compare against this starting value
        // and not against zero.
        lockBefore = zel::ModuleLockCount();
    }
    void TearDown() override {
        EXPECT_EQ(zel::ModuleLockCount(), lockBefore);
        EXPECT_EQ(journal.live, 0);
        EXPECT_EQ(locator.allocator.live, 0);
        EXPECT_EQ(locator.allocator.references, 0u);
        EXPECT_EQ(locator.tracer.references, 0u);
        EXPECT_EQ(needed.references, 0u);
    }

    // Each call makes a separate factory and raises the module lock by one while the factory
    // lives.
    zel::Ref<zel::IObjectFactory> Factory() {
        zel::Ref<zel::IObjectFactory> factory;
        EXPECT_EQ(zel::CreateFactoryObject<zel::ClassFactory<Widget>>(&locator, factory.Receive()), zel::sOk);
        return factory;
    }

    // Declared before the locator, which keeps a plain pointer to it and is therefore destroyed
    // first.
    Needed needed;
    FakeLocator locator;
    std::uint32_t lockBefore = 0;
};

TEST_F(ObjectTest, FactoriesAndObjectsHoldTheModuleLock) {
    zel::Ref<zel::IObjectFactory> first = Factory();
    zel::Ref<zel::IObjectFactory> second = Factory();
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_EQ(zel::ModuleLockCount(), lockBefore + 2);

    zel::Ref<IGadget> gadget;
    ASSERT_EQ(first->CreateInstance(&locator, IGadget::iid, gadget.ReceiveVoid()), zel::sOk);
    EXPECT_EQ(gadget->Gadget(), 8);
    // Two factories and one object make three locks.
    EXPECT_EQ(zel::ModuleLockCount(), lockBefore + 3);
    first.Reset();
    second.Reset();
    EXPECT_EQ(zel::ModuleLockCount(), lockBefore + 1);  // the object outlives its factory

    zel::Ref<IWidget> widget;
    EXPECT_EQ(gadget.QueryInto(widget), zel::sOk);
    EXPECT_EQ(widget->Value(), 7);
    zel::Ref<zel::IObject> self;
    ASSERT_EQ(gadget->QueryInterface(0, self.ReceiveVoid()), zel::sOk);
    EXPECT_EQ(static_cast<void*>(self.Get()), static_cast<void*>(widget.Get()));  // id 0 is the first interface

    // Preset to something other than null, so the later check shows that the failed query cleared
    // it.
    void* unknown = &locator;
    EXPECT_EQ(gadget->QueryInterface(0x12345678, &unknown), zel::eInterfaceNotSupported);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(gadget->QueryInterface(IGadget::iid, nullptr), zel::eInvalidArgument);

    gadget.Reset();
    self.Reset();
    // Three references pointed at the same widget. Two are gone, and the last one still keeps it
    // alive.
    EXPECT_EQ(journal.live, 1);
    widget.Reset();
    EXPECT_EQ(journal.live, 0);
}

TEST_F(ObjectTest, CreationRunsTheStepsInOrder) {
    zel::Ref<zel::IObjectFactory> factory = Factory();
    // With a starting count of 0 this is 1. The constructor then sees 2, the factory's release
    // brings the count back to 1, and FinalRelease still sees that 1 because the widget's own lock
    // is given up later.
    const std::uint32_t withFactory = zel::ModuleLockCount();
    zel::Ref<IWidget> widget;
    ASSERT_EQ(factory->CreateInstance(&locator, 0, widget.ReceiveVoid()), zel::sOk);
    factory.Reset();
    widget.Reset();
    // The lock is taken before the constructor and still held in FinalRelease.
    EXPECT_EQ(journal.steps, (std::vector<std::string>{"construct " + std::to_string(withFactory + 1),
                                                        "FinalConstruct",
                                                        "FinalRelease " + std::to_string(withFactory),
                                                        "destroy"}));
}

TEST_F(ObjectTest, WrongInterfaceIdLeavesNoObjectAlive) {
    zel::Ref<zel::IObjectFactory> factory = Factory();
    void* out = &locator;
    // The id belongs to none of the widget's interfaces. The caller gets no pointer, so nothing
    // may be left that only the caller could release.
    EXPECT_EQ(factory->CreateInstance(&locator, 0x7C0AE683, &out), zel::eInterfaceNotSupported);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(journal.live, 0);
    // Counted over the factory and the refused creation together.
    EXPECT_EQ(locator.allocator.allocations, 1);
}

TEST_F(ObjectTest, FailingFinalConstructDestroysTheObjectAndReturnsItsCode) {
    zel::Ref<zel::IObjectFactory> factory = Factory();
    journal.finalConstructResult = zel::eNotFound;
    void* out = &locator;
    // The code from FinalConstruct reaches the caller unchanged, and the constructed widget is
    // destroyed again.
    EXPECT_EQ(factory->CreateInstance(&locator, IWidget::iid, &out), zel::eNotFound);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(journal.live, 0);

    // Back to success, so that the exception alone decides the second answer.
    journal.finalConstructResult = zel::sOk;
    journal.throwInFinalConstruct = true;
    EXPECT_EQ(factory->CreateInstance(&locator, IWidget::iid, &out), zel::eUnknownException);
    // One line for two failures: a returned code is passed on silently, while an exception is
    // traced with its text.
    EXPECT_EQ(locator.tracer.Lines(),
              std::vector<std::string>{"Exception during object construction: final construct threw"});
}

// One way for construction to fail, with the code the caller must get and the lines that must be
// traced.
struct ConstructionCase {
    const char* name;
    // Zero means that no service is refused.
    zel::iid_t refused;
    bool allocatorRefuses;
    zel::result_t expected;
    std::vector<std::string> traced;
};

TEST_F(ObjectTest, ConstructionFailuresBecomeResultCodes) {
    const ConstructionCase cases[] = {
        {"allocator service refused", zel::IAllocator::iid, false, zel::eAccessDenied, {}},
        {"no memory", 0, true, zel::eOutOfMemory, {"Exception during object construction: std::bad_alloc"}},
        {"needed service refused", INeeded::iid, false, zel::eAccessDenied,
         {"Exception during object construction: GetInterfaceException - 0x80000045 (Access denied): "
          "iid = 0x13c3d4ef. At objclient(130) "}},
        // Without a tracer the failure is mapped untraced.
        {"tracer refused", zel::ITracer::iid, false, zel::eAccessDenied, {}},
    };
    zel::Ref<zel::IObjectFactory> factory = Factory();
    for (const ConstructionCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The locator serves all rows, so refusals and lines of the previous row are removed
        // first.
        locator.refusals.clear();
        locator.tracer.lines.clear();
        if (testCase.refused) locator.Refuse(testCase.refused, zel::eAccessDenied);
        locator.allocator.refuse = testCase.allocatorRefuses;
        void* out = &locator;
        EXPECT_EQ(factory->CreateInstance(&locator, IWidget::iid, &out), testCase.expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(locator.tracer.Lines(), testCase.traced);
        // Only the factory's lock may remain; a failed construction has to give back the lock
        // taken for the object.
        EXPECT_EQ(zel::ModuleLockCount(), lockBefore + 1);
    }
    locator.allocator.refuse = false;
}

TEST_F(ObjectTest, BadArgumentsAreRefused) {
    zel::Ref<zel::IObjectFactory> factory = Factory();
    EXPECT_EQ(factory->CreateInstance(&locator, IWidget::iid, nullptr), zel::eInvalidArgument);
    void* out = &locator;
    // Without a locator nothing can be created, but the output pointer is cleared all the same.
    EXPECT_EQ(factory->CreateInstance(nullptr, IWidget::iid, &out), zel::eInvalidArgument);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zel::CreateFactoryObject<zel::ClassFactory<Widget>>(&locator, nullptr), zel::eInvalidArgument);

    out = &locator;
    EXPECT_EQ(factory->QueryInterface(0x22222222, &out), zel::eInterfaceNotSupported);
    EXPECT_EQ(out, nullptr);
    zel::Ref<zel::IObjectFactory> same;
    // The factory answers for its own interface with the same object and one more reference, which
    // the Ref releases.
    EXPECT_EQ(factory->QueryInterface(zel::IObjectFactory::iid, same.ReceiveVoid()), zel::sOk);
    EXPECT_EQ(same.Get(), factory.Get());
}

TEST_F(ObjectTest, PlaceholderFactoryAnswersNotImplemented) {
    zel::Ref<zel::IObjectFactory> factory;
    ASSERT_EQ(zel::CreateFactoryObject<zel::PlaceholderFactory>(&locator, factory.Receive()), zel::sOk);
    // Even a factory that creates nothing holds the module while it is alive.
    EXPECT_EQ(zel::ModuleLockCount(), lockBefore + 1);
    void* out = &locator;
    EXPECT_EQ(factory->CreateInstance(&locator, 0, &out), zel::eNotImplemented);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ObjectTest, MakeObjectRunsFinalConstructAndThrowsOnFailure) {
    {
        // Hands out the class itself and not an interface, so members such as Tracer() can be
        // reached.
        zel::Ref<Widget> widget = zel::MakeObject<Widget>(&locator);
        EXPECT_EQ(widget->Value(), 7);
        EXPECT_EQ(widget->Tracer(), static_cast<zel::ITracer*>(&locator.tracer));
        // The constructor adds its step first, so finding FinalConstruct at the end shows that it
        // ran, and ran afterwards.
        EXPECT_EQ(journal.steps.back(), "FinalConstruct");
        // Classes without FinalConstruct and without services can be made in the same way.
        zel::Ref<IWidget> plain = zel::MakeObject<Plain>(&locator);
        EXPECT_EQ(plain->Value(), 1);
        EXPECT_EQ(zel::ModuleLockCount(), lockBefore + 2);
    }
    journal.finalConstructResult = zel::eNotReady;
    try {
        // There is no output code here, so the failure of FinalConstruct is thrown as an exception
        // that carries it.
        zel::MakeObject<Widget>(&locator);
        FAIL() << "no exception";
    } catch (const zel::CheckResultFailedException& exception) {
        EXPECT_EQ(exception.Result(), zel::eNotReady);
    }
    // A refusal inside the constructor leaves MakeObject as the original exception, with code and
    // interface id. The factory would have turned it into a result code.
    locator.Refuse(INeeded::iid, zel::eNotFound);
    try {
        zel::MakeObject<Widget>(&locator);
        FAIL() << "no exception";
    } catch (const zel::GetInterfaceException& exception) {
        EXPECT_EQ(exception.Result(), zel::eNotFound);
        EXPECT_EQ(exception.Iid(), INeeded::iid);
    }
}

TEST_F(ObjectTest, ServiceQueries) {
    zel::Ref<zel::ITracer> tracer;
    EXPECT_EQ(zel::QueryService(&locator, tracer), zel::sOk);
    EXPECT_EQ(tracer.Get(), static_cast<zel::ITracer*>(&locator.tracer));
    tracer.Reset();
    // QueryService reports problems, even a null locator, as a result code, whereas GetService
    // throws for the same refusal.
    EXPECT_EQ(zel::QueryService(nullptr, tracer), zel::eInvalidArgument);
    locator.Refuse(zel::ITracer::iid, zel::eNotFound);
    EXPECT_EQ(zel::QueryService(&locator, tracer), zel::eNotFound);
    EXPECT_FALSE(tracer);
    EXPECT_THROW(zel::GetService<zel::ITracer>(&locator), zel::GetInterfaceException);
}

TEST_F(ObjectTest, CountsStayExactUnderConcurrentUse) {
    zel::Ref<IWidget> shared = zel::MakeObject<Plain>(&locator);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The captured Ref is a copy, so each thread owns a reference to the shared object and
        // gives it up when it ends.
        threads.emplace_back([this, shared] {
            for (int round = 0; round < 500; ++round) {
                // Four threads with 500 rounds each add and drop 2000 references to one object,
                // and create and destroy as many objects of their own. A count that is not atomic
                // would be likely to drift.
                zel::Ref<IWidget> copy = shared;
                zel::Ref<IWidget> own = zel::MakeObject<Plain>(&locator);
                EXPECT_EQ(own->Value() + copy->Value(), 2);
            }
        });
    }
    // The counts are only settled once all threads have ended. Then just the shared object is
    // left, with one lock and one block of memory.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(zel::ModuleLockCount(), lockBefore + 1);
    EXPECT_EQ(locator.allocator.live, 1);
}

}  // namespace
