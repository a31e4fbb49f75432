// The frame against the real host: its allocator, tracer, locator, event
// subscription service and broadcaster, and the module loaded by it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "frame/check.h"
#include "frame/crypto_disk_state.h"
#include "frame/events_subscription.h"
#include "frame/exception_mapping.h"
#include "frame/object.h"
#include "frame/trace.h"
#include "host/host.h"
#include "host/host_allocator.h"
#include "host/host_tracer.h"

namespace sample {

struct ISample : zel::IObject {
    static constexpr zel::iid_t iid = 0x5A5A0001;
    virtual zel::result_t Run(bool fail) = 0;

protected:
    ~ISample() = default;
};

// A minimal object that gets its services from the host. Its one method can succeed or fail on
// demand, which sends a check failure through the scope trace and the method frame.
class SampleImpl : public ISample, public zel::HostServiceProviders {
public:
    using Interfaces = zel::Interfaces<ISample>;
    explicit SampleImpl(zel::IServiceLocator* locator) : HostServiceProviders(locator) {}

    // Filled while Run executes, so that the test can build the expected location without a fixed
    // line number.
    static inline int checkLine = 0;

    zel::result_t Run(bool fail) override {
        return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
            // Lives inside the callable, so on failure it is destroyed during unwinding, before
            // MethodFrame maps the exception. That is why the "Left." line comes before the line
            // with the exception.
            ZEL_TRACE_SCOPE(Tracer());
            // Must stay directly above the check, because the value is the number of the very next
            // line.
            checkLine = __LINE__ + 1;
            ZEL_CHECK_RESULT(fail ? zel::eAccessDenied : zel::sOk, zel::trace::Quoted(u"Z:\\vault.cd"), " refused.");
            return zel::sOk;
        });
    }

protected:
    ~SampleImpl() = default;
};

}  // namespace sample

namespace {

using namespace encryption::file_encryption::crypto_disk;

// Builds host options with the given trace level and with captured lines, which the tests read
// back through Captured().
zel::host::HostOptions Options(std::uint32_t level) {
    zel::host::HostOptions options;
    options.stateDirectory = ::testing::TempDir() + "frame_host_test";
    options.trace.level = level;
    options.trace.capture = true;
    return options;
}

TEST(FrameOnHost, ObjectsUseTheHostAllocatorAndTracer) {
    zel::host::Host host(Options(zel::traceLevelCourse));
    // The host may already hold memory of its own, so the later comparisons are made against this
    // value and not against zero.
    const std::size_t liveBefore = host.Allocator().LiveBytes();
    {
        zel::Ref<sample::SampleImpl> object = zel::MakeObject<sample::SampleImpl>(host.Locator());
        // Growth here shows that the object's memory came from the host's allocator.
        EXPECT_GT(host.Allocator().LiveBytes(), liveBefore);
        EXPECT_EQ(object->Run(false), zel::sOk);
        // The successful run is traced as well; clearing leaves just the three lines of the
        // failing one.
        host.Trace().ClearCaptured();
        EXPECT_EQ(object->Run(true), zel::eAccessDenied);
        const std::vector<std::string> lines = host.Trace().Captured();
        ASSERT_EQ(lines.size(), 3u);
        // The object's address differs from run to run, so only the start and the end of the line
        // are compared.
        EXPECT_TRUE(lines[0].starts_with("sample::SampleImpl::Run(this=0x")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(") Entered.")) << lines[0];
        EXPECT_TRUE(lines[1].ends_with(") Left.")) << lines[1];
        EXPECT_EQ(lines[2],
                  "sample::SampleImpl::Run CheckResultFailedException - sample::SampleImpl::Run \"Z:\\vault.cd\" "
                  "refused.: 0x80000045 (Access denied). At host_frame_test(" +
                      std::to_string(sample::SampleImpl::checkLine) + ") ");
    }
    // The inner block has released the object by now, so all its memory must be back with the
    // host.
    EXPECT_EQ(host.Allocator().LiveBytes(), liveBefore);
}

TEST(FrameOnHost, RefusedLevelsAndEnlargements) {
    zel::host::Host host(Options(zel::traceLevelFailure));
    zel::ITracer* tracer = &host.Trace();
    // This level is refused by a host set to failures only, so the line must be missing from the
    // capture.
    ZEL_TRACE(tracer, zel::traceLevelDetail) << "detail " << crypto_disk_state::Mounted;
    // Too long for the buffer a trace line starts with, so writing it needs an enlargement.
    const std::string longText(700, 'x');
    ZEL_TRACE(tracer, zel::traceLevelFailure) << "long " << longText;
    // With the enlargement refused, the next line is dropped as a whole and not cut short. The
    // final comparison therefore finds only the "long" line.
    host.Trace().RefuseEnlargement(true);
    ZEL_TRACE(tracer, zel::traceLevelFailure) << "lost " << longText;
    host.Trace().RefuseEnlargement(false);
    EXPECT_EQ(host.Trace().Captured(), std::vector<std::string>{"long " + longText});
}

// Turns every event it receives into a short text, so a test can compare what was delivered and in
// which order.
class Listener : public ICryptoDiskManagerEvents {
public:
    using Interfaces = zel::Interfaces<ICryptoDiskManagerEvents>;
    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) override {
        return Note("failed", record->operation, record->result);
    }
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) override {
        return Note("finished", record->operation, record->result);
    }
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) override {
        // A cancellation has no result to pass on, so zero is noted.
        return Note("cancelled", record->operation, 0);
    }
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress* record) override {
        // The percentage travels in the parameter for result codes only to share the same note
        // format.
        return Note("progress", record->operation, static_cast<zel::result_t>(record->percent));
    }
    std::vector<std::string> heard;

protected:
    ~Listener() = default;

private:
    // Joins the event, the operation and a decimal number, as in "progress operation_type::Mount
    // 50" for a mount at 50 percent.
    zel::result_t Note(const char* what, operation_type operation, zel::result_t value) {
        heard.push_back(std::string(what) + " " + OperationText(operation) + " " + std::to_string(value));
        return zel::sOk;
    }
};

TEST(FrameOnHost, SubscribedListenerHearsTheBroadcaster) {
    zel::host::Host host(Options(zel::traceLevelFailure));
    zel::Ref<Listener> listener = zel::MakeSimpleObject<Listener>();
    zel::Ref<zel::IEventSubscription> subscription;
    // The cast picks the events interface, and the subscription comes back through the last
    // argument, which is needed later to unsubscribe.
    encryption::file_encryption::common::SubscribeForEvents(
        host.Locator(), static_cast<ICryptoDiskManagerEvents*>(listener.Get()), subscription);
    ASSERT_TRUE(subscription);

    zel::Ref<ICryptoDiskManagerEvents> broadcaster = zel::GetService<ICryptoDiskManagerEvents>(host.Locator());
    // The record lives on the test's stack and is passed by pointer, so the listener copies what
    // it needs into its text during the call.
    const CryptoDiskOperationResult result{operation_type::Mount, u"Z:\\vault.cd", zel::MakeResult(0xAF160002)};
    broadcaster->OnCryptoDiskOperationFailed(&result);
    EXPECT_EQ(listener->heard, std::vector<std::string>{"failed operation_type::Mount " +
                                                        std::to_string(zel::MakeResult(0xAF160002))});
    // After this the second broadcast must not arrive, so the number of heard events stays at one.
    EXPECT_EQ(subscription->Unsubscribe(listener.Get()), zel::sOk);
    broadcaster->OnCryptoDiskOperationFailed(&result);
    EXPECT_EQ(listener->heard.size(), 1u);

    // From here on the host denies the subscription service. The helper has to report this as an
    // exception that carries the host's own code.
    host.RefuseService(zel::IEventSubscription::iid, zel::eAccessDenied);
    try {
        encryption::file_encryption::common::SubscribeForEvents(
            host.Locator(), static_cast<ICryptoDiskManagerEvents*>(listener.Get()), subscription);
        FAIL() << "no exception";
    } catch (const zel::CheckResultFailedException& exception) {
        EXPECT_EQ(exception.Result(), zel::eAccessDenied);
    }
}

// An id without a class gives an error code and leaves the factory pointer null.
TEST(FrameOnHost, ModuleAnswersUnknownClassIds) {
    zel::host::Host host(Options(zel::traceLevelFailure));
    zel::IObjectFactory* factory = nullptr;
    EXPECT_EQ(host.GetObjectFactory(0x80000100, &factory), zel::eNotImplemented);
    EXPECT_EQ(factory, nullptr);
}

}  // namespace
