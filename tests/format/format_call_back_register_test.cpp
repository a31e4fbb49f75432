// The callback procedure of the format library and the register that routes
// it to the calling thread's request.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <thread>

#include "format/format_call_back_register.h"
#include "format/format_call_back_wrapper.h"
#include "format_test_support.h"
#include "frame/exceptions.h"
#include "frame/trace.h"

namespace {

using encryption::file_encryption::common::FormatCallBackWrapper;
using encryption::file_encryption::common::detail::FormatCallBackRegister;
using format_test::CapturingTracer;
using format_test::RecordingCallBack;

// The page is mapped without any access rights and stays mapped for the rest of the run, so a read
// through it faults. Its address is not null, so a null check alone cannot explain the rows that
// use it: the procedure has to survive the failed read itself and answer 0.
void* UnreadablePage() {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// Keeps one registration alive for the thread that runs the test, so the static procedure, which
// receives no context pointer, can find this fixture's wrapper. The fields own the objects whose
// raw pointers SetUp hands to the register.
class FormatCallBackRegisterTest : public ::testing::Test {
protected:
    // Uses whatever callback and tracer the fields hold at this moment. A test that replaces
    // either field must unregister and call this again, or the procedure keeps working with the
    // earlier objects.
    void SetUp() override {
        wrapper = zel::MakeSimpleObject<FormatCallBackWrapper>(callback.Get());
        FormatCallBackRegister::Instance().RegisterCallBack(wrapper.Get(), tracer.Get());
    }
    // Unregistering a thread that has no entry throws, so a test body has to end with this thread
    // still registered.
    void TearDown() override { FormatCallBackRegister::Instance().UnregisterCallBack(); }

    // Starts from 0 and ignores the call's own result, so a wrapper that stores nothing reads as
    // "no error".
    zel::result_t FormatError() {
        zel::result_t error = 0;
        wrapper->GetFormatError(&error);
        return error;
    }

    zel::Ref<CapturingTracer> tracer = zel::MakeSimpleObject<CapturingTracer>();
    zel::Ref<RecordingCallBack> callback = zel::MakeSimpleObject<RecordingCallBack>();
    zel::Ref<FormatCallBackWrapper> wrapper;
};

TEST_F(FormatCallBackRegisterTest, CommandsAreAnsweredRecordedAndTraced) {
    DWORD percent = 42;
    BYTE succeeded = 1;
    struct Case {
        const char* name;
        DWORD command;
        void* argument;
        BYTE answer;
        zel::result_t error;
        std::vector<std::uint32_t> progress;
        bool completed;
        const char* trace;
    };
    // The answer alone does not tell how a command went: commands 1, 15, 6 and 8 are all answered
    // 1, but 6 and 8 also leave an error in the wrapper. In contrast, the unreadable or missing
    // arguments are answered 0 and leave no error.
    const Case cases[] = {
        {"progress", 0, &percent, 1, 0, {42}, false, "Data size=[4]"},
        {"progress without argument", 0, nullptr, 0, 0, {}, false, "Can't convert progress args."},
        {"progress at an unreadable address", 0, UnreadablePage(), 0, 0, {}, false, "Can't convert progress args."},
        {"done", 11, &succeeded, 1, 0, {}, true, "Operation complete status=[1]."},
        {"done at an unreadable address", 11, UnreadablePage(), 0, 0, {}, false,
         "Can't convert operation complete args."},
        {"volume in use", 8, nullptr, 1, zel::eSharingViolation, {}, false,
         "Format failed with error VolumeInUse(8)."},
        {"non-treatable 1", 1, nullptr, 1, 0, {}, false, "Format callback called with non-treatable callbackId=0x1"},
        {"non-treatable 15", 15, nullptr, 1, 0, {}, false, "Format callback called with non-treatable callbackId=0xf"},
        {"unexpected", 6, nullptr, 1, zel::eUnexpected, {}, false, "Called with callbackId=0x6"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // SetUp has already registered this thread, and a second registration throws, so the entry
        // goes first. Fresh objects then keep the progress, error and trace lines of one case from
        // satisfying the next.
        TearDown();
        callback = zel::MakeSimpleObject<RecordingCallBack>();
        tracer = zel::MakeSimpleObject<CapturingTracer>();
        SetUp();

        // The 4 is what the progress trace shows as "Data size=[4]". The "done" row passes the
        // same 4 with a one-byte argument and is still answered 1.
        EXPECT_EQ(FormatCallBackRegister::FormatExCallBackProc(testCase.command, 4, testCase.argument),
                  testCase.answer);
        EXPECT_EQ(FormatError(), testCase.error);
        EXPECT_EQ(callback->progress, testCase.progress);
        EXPECT_EQ(wrapper->IsCompleted(), testCase.completed);
        EXPECT_TRUE(callback->completions.empty()) << "completion reaches the caller only from DiskFormat";
        // The search is for a substring of one line, so the function's qualified name and the
        // case's text must stand together in the same line, while anything may surround them.
        EXPECT_TRUE(tracer->Contains(std::string("encryption::file_encryption::common::`anonymous-namespace'::"
                                                 "FormatCallBackRegister::FormatExCallBackProc ") +
                                     testCase.trace));
    }
}

TEST_F(FormatCallBackRegisterTest, CancelledProgressIsAnsweredFalse) {
    // An engaged optional holding 0 differs from an empty one: it cancels at the first report,
    // since 5 >= 0. The callback stores the percentage before it answers, which is why 5 is still
    // expected below.
    callback->cancelAtPercent = 0;
    DWORD percent = 5;
    EXPECT_EQ(FormatCallBackRegister::FormatExCallBackProc(0, 4, &percent), 0);
    EXPECT_EQ(callback->progress, std::vector<std::uint32_t>{5});
}

TEST_F(FormatCallBackRegisterTest, SecondRegistrationOfAThreadFailsWithAlreadyExists) {
    // The refused call must also leave the first entry in place, because TearDown unregisters it
    // afterwards and would throw if it were gone.
    try {
        FormatCallBackRegister::Instance().RegisterCallBack(wrapper.Get(), tracer.Get());
        FAIL() << "registered twice";
    } catch (const zel::CheckResultFailedException& exception) {
        EXPECT_EQ(exception.Result(), zel::eAlreadyExists);
    }
}

TEST_F(FormatCallBackRegisterTest, EachThreadReachesItsOwnCallbackAndAFailedUnregistrationKeepsTheOthers) {
    zel::Ref<RecordingCallBack> otherCallback = zel::MakeSimpleObject<RecordingCallBack>();
    std::string unregisterMessage;
    // The second thread registers, reports and unregisters while the fixture's entry exists. Its
    // percentage, 7, differs from the 3 sent later by the main thread, so a report routed to the
    // wrong callback shows up in the recorded lists. The null tracer also shows that progress is
    // delivered without one.
    std::thread other([&] {
        auto otherWrapper = zel::MakeSimpleObject<FormatCallBackWrapper>(otherCallback.Get());
        FormatCallBackRegister::Instance().RegisterCallBack(otherWrapper.Get(), nullptr);
        DWORD percent = 7;
        FormatCallBackRegister::FormatExCallBackProc(0, 4, &percent);
        FormatCallBackRegister::Instance().UnregisterCallBack();
        // The entry was removed just above, so this call has to throw. If it did not, the message
        // would stay empty and the two searches at the end of the test would fail.
        try {
            FormatCallBackRegister::Instance().UnregisterCallBack();
        } catch (const zel::CheckResultFailedException& exception) {
            EXPECT_EQ(exception.Result(), zel::eNotFound);
            unregisterMessage = zel::trace::ToUtf8(exception.Message());
        }
    });
    // Joining first makes it sound to read the other thread's callback and message without a lock.
    other.join();
    DWORD percent = 3;
    EXPECT_EQ(FormatCallBackRegister::FormatExCallBackProc(0, 4, &percent), 1) << "this thread's entry survived";

    EXPECT_EQ(callback->progress, std::vector<std::uint32_t>{3});
    EXPECT_EQ(otherCallback->progress, std::vector<std::uint32_t>{7});
    // The thread id differs from run to run, so the text is checked on either side of it.
    EXPECT_NE(unregisterMessage.find("Callback for thread {tid:0x"), std::string::npos) << unregisterMessage;
    EXPECT_NE(unregisterMessage.find("} not exist in map."), std::string::npos) << unregisterMessage;
}

// Uses no fixture, so nothing is registered for this thread. The arguments are valid and the same
// commands are answered 1 in the table above, which leaves the missing entry as the reason for the
// 0.
TEST(FormatCallBackProcedure, ThreadWithoutRegistrationIsAnsweredFalse) {
    DWORD percent = 1;
    BYTE done = 1;
    EXPECT_EQ(FormatCallBackRegister::FormatExCallBackProc(0, 4, &percent), 0);
    EXPECT_EQ(FormatCallBackRegister::FormatExCallBackProc(11, 1, &done), 0);
}

}  // namespace
