// DiskFormat against fake format libraries that play scripted callbacks.
#include <gtest/gtest.h>

#include <chrono>

#include "format/disk_format.h"
#include "format_test_support.h"
#include "frame/win32_result.h"

namespace {

using encryption::file_encryption::common::DiskFormat;
using encryption::file_encryption::common::DiskFormatParameters;
using fake_fmifs::Event;
using format_test::CapturingTracer;
using format_test::FakeLibrary;
using format_test::RecordingCallBack;
using namespace std::chrono_literals;

const Event progress10{FormatCommandProgress, 10};
const Event progress20{FormatCommandProgress, 20};
// Carries no data: the callback receives a null argument, so reading it would crash.
const Event volumeInUse{FormatCommandVolumeInUse, 0, fake_fmifs::ArgumentKind::Null};
const Event doneSucceeded{FormatCommandDone, 1};
const Event doneFailed{FormatCommandDone, 0};

// Describes a full format with 4096-byte clusters; tests change single fields from there.
DiskFormatParameters Request(std::u16string label = u"Travel photos") {
    DiskFormatParameters request;
    request.drive = u"Q:\\";
    request.fileSystem = u"NTFS";
    request.label = std::move(label);
    request.clusterSize = 4096;
    request.quickFormat = false;
    return request;
}

// Each test first creates a FakeLibrary, whose directory name selects the exports on offer, then
// scripts its events and calls Format. The fake's State shows what the library was asked, the
// recording callback what the caller was told.
class DiskFormatTest : public ::testing::Test {
protected:
    zel::result_t Format(const DiskFormatParameters& request = Request()) {
        return DiskFormat(tracer.Get(), request, callback.Get());
    }

    zel::Ref<CapturingTracer> tracer = zel::MakeSimpleObject<CapturingTracer>();
    zel::Ref<RecordingCallBack> callback = zel::MakeSimpleObject<RecordingCallBack>();
};

TEST_F(DiskFormatTest, FormatEx2GetsTheRequestAndRelaysProgressThenCompletionOnce) {
    FakeLibrary library("fake_both");
    // One script entry serves both formats below, since calls beyond the script repeat its last
    // entry.
    library.State()->script = {{progress10, progress20, doneSucceeded}};
    DiskFormatParameters quick = Request(u"Quick one");
    quick.quickFormat = true;
    quick.clusterSize = 8192;

    ASSERT_EQ(Format(Request()), zel::sOk);
    ASSERT_EQ(Format(quick), zel::sOk);

    const auto& calls = library.State()->calls;
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.function, "FormatEx2");
        EXPECT_EQ(call.drive, u"Q:\\");
        EXPECT_EQ(call.mediaType, 11u);
        EXPECT_EQ(call.fileSystem, u"NTFS");
        EXPECT_EQ(call.parametersVersion, 1u);
        EXPECT_EQ(call.parametersReserved, 0u);
        // One answer for each of the three events; 1 tells the library to go on.
        EXPECT_EQ(call.answers, (std::vector<BYTE>{1, 1, 1}));
    }
    EXPECT_EQ(calls[0].label, u"Travel photos");
    EXPECT_EQ(calls[0].parametersFlags, 0u);
    EXPECT_EQ(calls[0].clusterSize, 4096u);
    EXPECT_EQ(calls[1].label, u"Quick one");
    EXPECT_EQ(calls[1].parametersFlags, 1u);
    EXPECT_EQ(calls[1].clusterSize, 8192u);
    // Two formats with two progress events each give four entries, and one completion each gives
    // two.
    EXPECT_EQ(callback->progress, (std::vector<std::uint32_t>{10, 20, 10, 20}));
    EXPECT_EQ(callback->completions, (std::vector<bool>{true, true}));
    EXPECT_TRUE(tracer->Contains(
        "encryption::file_encryption::common::FileSystemImpl::DiskFormat Use FormatEx2 for [Q:\\]"));
}

TEST_F(DiskFormatTest, LibraryWithOnlyFormatExFormatsOnceWithTheSevenArgumentCall) {
    FakeLibrary library("fake_format_ex");
    // The same events make FormatEx2 retry in the tests below; here they must lead to a single
    // call.
    library.State()->script = {{volumeInUse, doneFailed}};
    DiskFormatParameters request = Request();
    request.quickFormat = true;

    // A format that ran and failed still returns sOk; the false completion carries the outcome.
    ASSERT_EQ(Format(request), zel::sOk);

    const auto& calls = library.State()->calls;
    ASSERT_EQ(calls.size(), 1u) << "FormatEx is never retried";
    EXPECT_EQ(calls[0].function, "FormatEx");
    EXPECT_EQ(calls[0].drive, u"Q:\\");
    EXPECT_EQ(calls[0].mediaType, 11u);
    EXPECT_EQ(calls[0].fileSystem, u"NTFS");
    EXPECT_EQ(calls[0].label, u"Travel photos");
    EXPECT_TRUE(calls[0].quickFormat);
    EXPECT_EQ(calls[0].clusterSize, 4096u);
    EXPECT_EQ(callback->completions, std::vector<bool>{false});
    EXPECT_TRUE(tracer->Contains("DiskFormat Use FormatEx for [Q:\\]"));
}

TEST_F(DiskFormatTest, VolumeInUseOnEveryAttemptMakesFiveCallsEachFollowedByAPause) {
    FakeLibrary library("fake_both");
    // The single entry repeats for each call, so the volume stays in use however often DiskFormat
    // tries.
    library.State()->script = {{volumeInUse, doneFailed}};

    ASSERT_EQ(Format(), zel::sOk);
    // Taken at once on return, so that time spent on the checks cannot pass for the pause after
    // the last attempt.
    const auto formatReturned = std::chrono::steady_clock::now();

    const auto& calls = library.State()->calls;
    ASSERT_EQ(calls.size(), 5u);
    for (std::size_t index = 1; index < calls.size(); ++index) {
        // Measures from the return of one call to the entry of the next, using the fake's own time
        // stamps. Attempts count from one in the message, so index 1 is attempt 2.
        EXPECT_GE(calls[index].entered - calls[index - 1].returned, 100ms) << "before attempt " << index + 1;
    }
    EXPECT_GE(formatReturned - calls.back().returned, 100ms) << "the last attempt is followed by a pause too";
    // The four attempts before the last stay hidden from the caller: five calls, one completion.
    EXPECT_EQ(callback->completions, std::vector<bool>{false});
    EXPECT_TRUE(tracer->Contains("Format failed with error VolumeInUse(8)."));
}

TEST_F(DiskFormatTest, SuccessOnTheSecondAttemptEndsTheRetriesAndIsReportedAfterTheCall) {
    FakeLibrary library("fake_both");
    // First entry for the first call, second for the retry: in use, then success.
    library.State()->script = {{volumeInUse, doneFailed}, {progress10, doneSucceeded}};
    std::size_t callsWhenCompleted = 0;
    bool lastCallHadReturned = false;
    // Looks at the fake's state at the moment of completion. The fake leaves `returned` at its
    // default until the events have been played, so any other value proves that the library was
    // done before the caller heard of it.
    callback->onComplete = [&] {
        callsWhenCompleted = library.State()->calls.size();
        lastCallHadReturned = library.State()->calls.back().returned != std::chrono::steady_clock::time_point{};
    };

    ASSERT_EQ(Format(), zel::sOk);

    EXPECT_EQ(library.State()->calls.size(), 2u);
    EXPECT_EQ(callback->completions, std::vector<bool>{true});
    EXPECT_EQ(callsWhenCompleted, 2u);
    EXPECT_TRUE(lastCallHadReturned);
}

TEST_F(DiskFormatTest, UnexpectedCommandRecordsAnErrorButCausesNoRetry) {
    FakeLibrary library("fake_both");
    library.State()->script = {{Event{6, 0, fake_fmifs::ArgumentKind::Null}, doneFailed}};

    ASSERT_EQ(Format(), zel::sOk);

    ASSERT_EQ(library.State()->calls.size(), 1u);
    // The unknown command is still answered 1, so the library goes on to its done event.
    EXPECT_EQ(library.State()->calls[0].answers, (std::vector<BYTE>{1, 1}));
    EXPECT_EQ(callback->completions, std::vector<bool>{false});
    EXPECT_TRUE(tracer->Contains("Called with callbackId=0x6"));
}

// A full or failing volume is a cause the caller can name; any other failure
// of a format that ran is told through the completion alone.
TEST_F(DiskFormatTest, AFormatThatFailedForLackOfSpaceOrAnIoErrorFailsWithThatCause) {
    // The first two errors replace the result; ERROR_GEN_FAILURE stands for the rest, where the
    // result stays sOk.
    const struct {
        DWORD systemError;
        zel::result_t result;
    } cases[] = {{ERROR_DISK_FULL, zel::eOutOfSpace}, {ERROR_IO_DEVICE, zel::eMediaError}, {ERROR_GEN_FAILURE, zel::sOk}};
    FakeLibrary library("fake_both");
    for (const auto& entry : cases) {
        // The library outlives the loop, so its record of calls must be emptied for the count of
        // one below. This comes before the script and error are set, because Reset clears those
        // too.
        library.State()->Reset();
        library.State()->script = {{progress10, doneFailed}};
        library.State()->failureError = entry.systemError;
        callback->completions.clear();
        EXPECT_EQ(Format(), entry.result) << entry.systemError;
        EXPECT_EQ(library.State()->calls.size(), 1u);
        EXPECT_EQ(callback->completions, std::vector<bool>{false}) << "the completion comes first";
    }
}

TEST_F(DiskFormatTest, CancelFromProgressStopsTheLibraryAndReportsFailure) {
    FakeLibrary library("fake_both");
    library.State()->script = {{progress10, progress20, doneSucceeded}};
    // The callback refuses at the second progress event; the fake stops there and never sends the
    // scripted success.
    callback->cancelAtPercent = 20;

    ASSERT_EQ(Format(), zel::sOk);

    ASSERT_EQ(library.State()->calls.size(), 1u);
    // 10 percent is accepted, 20 percent is refused, and no third answer follows.
    EXPECT_EQ(library.State()->calls[0].answers, (std::vector<BYTE>{1, 0})) << "answered false at once";
    EXPECT_EQ(callback->completions, std::vector<bool>{false});
}

TEST_F(DiskFormatTest, LabelOfThirtyThreeCharactersFailsBeforeAnythingIsLoadedOrRegistered) {
    FakeLibrary library("fake_both");
    library.State()->script = {{doneSucceeded}};

    // 33 is one past the longest label accepted. The check comes first, so neither a call nor a
    // completion is recorded.
    EXPECT_EQ(Format(Request(std::u16string(33, u'x'))), zel::eInvalidArgument);
    EXPECT_TRUE(library.State()->calls.empty());
    EXPECT_TRUE(callback->completions.empty());

    // Runs on the same thread as the refused request. A registration left over from that one would
    // end this one with eAlreadyExists, as the nested format below shows.
    EXPECT_EQ(Format(Request(std::u16string(32, u'x'))), zel::sOk) << "32 characters are fine, and nothing was left registered";
    ASSERT_EQ(library.State()->calls.size(), 1u);
    EXPECT_EQ(library.State()->calls[0].label, std::u16string(32, u'x'));
}

TEST_F(DiskFormatTest, MissingLibraryOrExportsFailWithTheMappedErrorAndNoCompletion) {
    struct Case {
        const char* directory;
        DWORD error;
    };
    // The first directory leads to a library that cannot be found, the second to one without
    // either format function.
    for (const Case& testCase : {Case{"fake_missing", ERROR_MOD_NOT_FOUND}, Case{"fake_none", ERROR_PROC_NOT_FOUND}}) {
        // Lives for one pass of the loop, so each case starts with its own library.
        FakeLibrary library(testCase.directory);
        EXPECT_EQ(Format(), zel::ResultFromWin32Error(testCase.error)) << testCase.directory;
        // No format was started, so the result code alone tells of the failure.
        EXPECT_TRUE(callback->completions.empty()) << testCase.directory;
        EXPECT_TRUE(tracer->Contains("encryption::file_encryption::common::FileSystemImpl::DiskFormat "))
            << "the failure is traced under the operation's name";
    }
}

TEST_F(DiskFormatTest, NestedFormatOnTheSameThreadIsRefusedAndTheOuterOneGoesOn) {
    FakeLibrary library("fake_both");
    library.State()->script = {{progress10, doneSucceeded}};
    // A callback of its own keeps the inner format's reports apart from the outer one's.
    zel::Ref<RecordingCallBack> inner = zel::MakeSimpleObject<RecordingCallBack>();
    zel::result_t innerResult = zel::sOk;
    // Runs inside the outer format's progress callback, and so on the same thread while that
    // format is still under way.
    callback->onProgress = [&] { innerResult = DiskFormat(tracer.Get(), Request(), inner.Get()); };

    ASSERT_EQ(Format(), zel::sOk);

    EXPECT_EQ(innerResult, zel::eAlreadyExists);
    EXPECT_TRUE(inner->completions.empty());
    EXPECT_EQ(callback->completions, std::vector<bool>{true});
}

}  // namespace
