/*
 * Exercises two callbacks that hang on a bound drive letter: a provider that supplies the root
 * when it is first needed, and a watcher that hears about formatting. Each test starts with P
 * bound to a device but without a root. Translating a path on P calls Provide, which sets the root
 * through ZelSetDriveRoot, and the translation then continues with that root. Both registrations
 * end when the letter is unbound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "win32/drive_map.h"

namespace {

using zel::platform::WindowsPathToPosix;

// Context handed to Provide. A null rootToSet makes the provider refuse, and a valid release makes
// it block. The promise entered can be fulfilled only once, so a blocking test must cause exactly
// one call. The counter is atomic because the provider can run off the test's thread.
struct ProviderState {
    std::atomic<int> calls{0};
    const char* rootToSet = nullptr;
    std::promise<void> entered;
    std::shared_future<void> release;
};

BOOL Provide(void* context, WCHAR letter) {
    auto& state = *static_cast<ProviderState*>(context);
    ++state.calls;
    if (state.release.valid()) {
        state.entered.set_value();
        state.release.wait();
    }
    if (!state.rootToSet) return FALSE;
    // The root is set from inside the callback, so ZelSetDriveRoot has to work while the provider
    // is still running.
    return ZelSetDriveRoot(letter, state.rootToSet);
}

class DriveRootProviderTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ZelBindDriveLetter(u'P', "/run/devices/p", nullptr)); }
    void TearDown() override { ZelUnbindDriveLetter(u'P'); }
    // Registered by address. TearDown unbinds P, which ends the registration, before this member
    // is destroyed.
    ProviderState state;
};

TEST_F(DriveRootProviderTest, MountsOnTheFirstUseOfTheRootAndOnlyThen) {
    state.rootToSet = "/run/volumes/p";
    ASSERT_TRUE(ZelSetDriveRootProvider(u'P', Provide, &state));
    // The device form needs no root, so the provider stays uncalled.
    EXPECT_EQ(WindowsPathToPosix(u"\\\\.\\P:"), "/run/devices/p");
    EXPECT_EQ(state.calls, 0);
    EXPECT_EQ(WindowsPathToPosix(u"P:\\docs\\a.txt"), "/run/volumes/p/docs/a.txt");
    char buffer[64];
    // The root is known by now, so this query does not raise the count.
    EXPECT_EQ(ZelQueryDriveRoot(u'P', buffer, sizeof buffer), 14u);
    EXPECT_EQ(state.calls, 1);
}

TEST_F(DriveRootProviderTest, AVolumeWithoutFileSystemStaysNotReady) {
    ASSERT_TRUE(ZelSetDriveRootProvider(u'P', Provide, &state));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(WindowsPathToPosix(u"P:\\a.txt"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    char buffer[64];
    EXPECT_EQ(ZelQueryDriveRoot(u'P', buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    // A refusal is not remembered: the translation and the root query each asked once.
    EXPECT_EQ(state.calls, 2);
}

TEST_F(DriveRootProviderTest, RegistrationNeedsABoundLetterAndEndsWithTheBinding) {
    // O is a valid letter that is not bound, while '1' below is no letter at all; the errors
    // differ.
    EXPECT_FALSE(ZelSetDriveRootProvider(u'O', Provide, &state));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(ZelSetDriveRootProvider(u'1', Provide, &state));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);

    ASSERT_TRUE(ZelSetDriveRootProvider(u'P', Provide, &state));
    ASSERT_TRUE(ZelUnbindDriveLetter(u'P'));
    ASSERT_TRUE(ZelBindDriveLetter(u'P', "/run/devices/p", nullptr));
    // The new binding starts without a provider, although the letter and the device are the same
    // as before.
    EXPECT_FALSE(WindowsPathToPosix(u"P:\\a.txt"));
    EXPECT_EQ(state.calls, 0);
}

TEST_F(DriveRootProviderTest, RemovalWaitsForACallInFlight) {
    std::promise<void> release;
    state.release = release.get_future().share();
    ASSERT_TRUE(ZelSetDriveRootProvider(u'P', Provide, &state));
    auto asking = std::async(std::launch::async, [] { return WindowsPathToPosix(u"P:\\a.txt").has_value(); });
    // Without this wait the removal could start before the provider was entered, and there would
    // be no call in flight to wait for.
    state.entered.get_future().wait();

    auto removing = std::async(std::launch::async, [] { return ZelSetDriveRootProvider(u'P', nullptr, nullptr); });
    // Still blocked after 100 ms. If removal returned earlier, its caller could free the context
    // while the provider was using it.
    EXPECT_EQ(removing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(removing.get());
    // rootToSet is null, so the released provider refuses and the translation fails.
    EXPECT_FALSE(asking.get());
}

// The formatter's notices reach the letter's watcher in order, and no longer
// once the letter is unbound (a volume bound there next has its own).
TEST_F(DriveRootProviderTest, AFormatWatcherHearsStartAndEndUntilTheLetterIsUnbound) {
    struct Notice {
        WCHAR letter;
        BOOL finished;
        BOOL succeeded;
    };
    std::vector<Notice> notices;
    // The watcher refuses the second start it hears.
    const auto watch = [](void* context, WCHAR letter, BOOL finished, BOOL succeeded) -> BOOL {
        auto& heard = *static_cast<std::vector<Notice>*>(context);
        heard.push_back({letter, finished, succeeded});
        // An end notice is always accepted. A start is accepted only while fewer than three
        // notices have been heard: the first start is number one, its end number two, and the
        // second start, number three, is refused.
        return finished || heard.size() < 3 ? TRUE : FALSE;
    };
    EXPECT_FALSE(ZelSetDriveFormatWatcher(u'O', watch, &notices));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Registered in lower case, yet the notices carry the letter as P.
    ASSERT_TRUE(ZelSetDriveFormatWatcher(u'p', watch, &notices));
    EXPECT_TRUE(ZelNotifyDriveFormat(u'P', FALSE, FALSE));
    ZelNotifyDriveFormat(u'P', TRUE, FALSE);
    // O has no watcher, so the notice succeeds and nothing is recorded.
    EXPECT_TRUE(ZelNotifyDriveFormat(u'O', TRUE, TRUE));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].finished, FALSE);
    EXPECT_EQ(notices[1].finished, TRUE);
    EXPECT_EQ(notices[1].succeeded, FALSE);
    EXPECT_EQ(notices[1].letter, u'P');
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ZelNotifyDriveFormat(u'P', FALSE, FALSE)) << "the watcher's refusal reaches the formatter";
    // A refusal is the watcher's answer rather than an error of the call, so the last error stays
    // as it was.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(notices.size(), 3u);

    ASSERT_TRUE(ZelUnbindDriveLetter(u'P'));
    ASSERT_TRUE(ZelBindDriveLetter(u'P', "/run/devices/p", nullptr));
    EXPECT_TRUE(ZelNotifyDriveFormat(u'P', FALSE, FALSE)) << "no watcher: nothing refuses";
    EXPECT_EQ(notices.size(), 3u);
}

}  // namespace
