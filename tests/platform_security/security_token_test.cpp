// Tokens and per-thread impersonation. The identity switches need root and
// are skipped, with the reason, elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "win32/security_token.h"
#include "win32/thread.h"

namespace {

// Has to differ from root's 0, because the tests tell identities apart by the owner of the files
// they create.
constexpr DWORD otherUser = 65534;
constexpr DWORD otherGroup = 65534;

// Closes the token when a test leaves early through an ASSERT. The handle is public so that its
// address can serve as the output argument, and one that is still null is not closed.
class ScopedToken {
public:
    ScopedToken() = default;
    ~ScopedToken() {
        if (handle) CloseHandle(handle);
    }
    HANDLE handle = nullptr;
};

// Creates `path` and answers its owner, or -1 with errno when refused.
long long CreateFileOwner(const std::filesystem::path& path) {
    // O_EXCL refuses an existing path, so the owner read below belongs to a file made by this very
    // call. Each call therefore needs a name not used before.
    const int descriptor = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    // Nothing runs between the failed open and the return that could overwrite errno, which a
    // caller checks for EACCES.
    if (descriptor < 0) return -1;
    close(descriptor);
    struct stat info {};
    stat(path.c_str(), &info);
    // A long long holds any user id as a positive number, so no owner can be mistaken for -1.
    return info.st_uid;
}

// The caller's file-system identity shows in two directories: anyone may create files in "open",
// but only the owner may in "closed".
class SecurityTokenTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart; the removal that
        // follows clears what an earlier process with the same id left.
        directory_ = std::filesystem::temp_directory_path() / ("zel-token-" + std::to_string(getpid()));
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_ / "open");
        std::filesystem::create_directories(directory_ / "closed");
        std::filesystem::permissions(directory_, std::filesystem::perms(0755));
        // Set explicitly because the umask cuts the mode at creation: with umask 022 the directory
        // would be 0755 and the other user could not write to it.
        std::filesystem::permissions(directory_ / "open", std::filesystem::perms(0777));
        std::filesystem::permissions(directory_ / "closed", std::filesystem::perms(0755));
    }
    // Runs on the test's own thread, so a test that impersonates reverts first; the other user
    // could not delete entries from directories that root owns.
    void TearDown() override { std::filesystem::remove_all(directory_); }

    static bool IsRoot() { return geteuid() == 0; }

    std::filesystem::path directory_;
};

TEST_F(SecurityTokenTest, ThreadWithoutImpersonationHasNoToken) {
    ScopedToken token;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token.handle));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    // Reverting succeeds even when there is nothing to revert.
    EXPECT_TRUE(RevertToSelf());
}

TEST_F(SecurityTokenTest, ProcessTokenCarriesTheEffectiveIdentity) {
    ScopedToken token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle));
    // Both start at 1 so that, under root, the expected 0 has to come from the call.
    DWORD user = 1, group = 1;
    ASSERT_TRUE(ZelGetTokenIdentity(token.handle, &user, &group));
    EXPECT_EQ(user, geteuid());
    EXPECT_EQ(group, getegid());
}

TEST_F(SecurityTokenTest, InvalidArgumentsAreRefused) {
    HANDLE token = nullptr;
    // The thread pseudo handle is a real handle but of the wrong kind, and is refused like an
    // unknown one.
    EXPECT_FALSE(OpenProcessToken(GetCurrentThread(), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(0x1230)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A group count of 2 with a null array is refused, while a count of 0 with null is accepted in
    // the tests below.
    EXPECT_FALSE(ZelCreateUserToken(1, 1, 2, nullptr, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SecurityTokenTest, ImpersonationChangesOnlyTheCallingThread) {
    if (!IsRoot()) GTEST_SKIP() << "switching file-system identities needs root";
    ScopedToken other;
    const DWORD groups[] = {otherGroup};
    ASSERT_TRUE(ZelCreateUserToken(otherUser, otherGroup, 1, groups, &other.handle));
    std::promise<void> impersonated;
    // This thread starts before the impersonation, as a later one would inherit the changed
    // credentials. The promise holds it back until the switch is done, so its file shows whether
    // the switch leaked.
    auto ownerOnOtherThread = std::async(std::launch::async, [&, started = impersonated.get_future()]() mutable {
        started.wait();
        return CreateFileOwner(directory_ / "closed" / "other-thread");
    });
    ASSERT_TRUE(ImpersonateLoggedOnUser(other.handle));
    impersonated.set_value();

    EXPECT_EQ(CreateFileOwner(directory_ / "open" / "impersonated"), otherUser);
    EXPECT_EQ(CreateFileOwner(directory_ / "closed" / "refused"), -1);
    EXPECT_EQ(errno, EACCES);
    // Waits for the other thread while this one still impersonates; owner 0 means that thread
    // remained root.
    EXPECT_EQ(ownerOnOtherThread.get(), 0);

    ScopedToken threadToken;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken.handle));
    DWORD user = 0;
    ASSERT_TRUE(ZelGetTokenIdentity(threadToken.handle, &user, nullptr));
    EXPECT_EQ(user, otherUser);
    ScopedToken processToken;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &processToken.handle));
    // Overwrites the 65534 read from the thread token, so the 0 expected next shows that the
    // process token ignores the impersonation.
    ASSERT_TRUE(ZelGetTokenIdentity(processToken.handle, &user, nullptr));
    EXPECT_EQ(user, 0u);

    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(CreateFileOwner(directory_ / "closed" / "reverted"), 0);
    ScopedToken none;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &none.handle));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

// A Linux thread starts with its creator's credentials; it has no token, and
// RevertToSelf gives it the process identity.
TEST_F(SecurityTokenTest, ThreadCreatedWhileImpersonatingRevertsToTheProcessIdentity) {
    if (!IsRoot()) GTEST_SKIP() << "switching file-system identities needs root";
    ScopedToken other;
    ASSERT_TRUE(ZelCreateUserToken(otherUser, otherGroup, 0, nullptr, &other.handle));
    ASSERT_TRUE(ImpersonateLoggedOnUser(other.handle));
    // The async policy forces a new thread now, with the credentials of this moment; a deferred
    // call would run on the parent thread inside get().
    auto child = std::async(std::launch::async, [&] {
        HANDLE token = nullptr;
        const bool noToken = !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
                             GetLastError() == ERROR_NO_TOKEN;
        const bool reverted = RevertToSelf();
        // -2 marks a wrong token state or a failed revert, apart from the -1 of a refused file
        // creation.
        return noToken && reverted ? CreateFileOwner(directory_ / "closed" / "child") : -2;
    });
    EXPECT_EQ(child.get(), 0);
    // The child reverted itself only, so the parent still has to do the same before the teardown.
    ASSERT_TRUE(RevertToSelf());
}

TEST_F(SecurityTokenTest, ImpersonatingAgainFromAnImpersonatedThreadRevertsToTheOriginal) {
    if (!IsRoot()) GTEST_SKIP() << "switching file-system identities needs root";
    ScopedToken other;
    ASSERT_TRUE(ZelCreateUserToken(otherUser, otherGroup, 0, nullptr, &other.handle));
    ScopedToken self;
    // Taken before any impersonation, to be used later as the way back to root's identity.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &self.handle));
    ASSERT_TRUE(ImpersonateLoggedOnUser(other.handle));
    ASSERT_TRUE(ImpersonateLoggedOnUser(self.handle));
    EXPECT_EQ(CreateFileOwner(directory_ / "closed" / "as-self"), 0);
    ASSERT_TRUE(ImpersonateLoggedOnUser(other.handle));
    EXPECT_EQ(CreateFileOwner(directory_ / "open" / "as-other"), otherUser);
    // One revert ends all three impersonations; they do not stack.
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(CreateFileOwner(directory_ / "closed" / "after"), 0);
}

TEST_F(SecurityTokenTest, UnprivilegedProcessCannotTakeAnotherIdentity) {
    if (IsRoot()) {
        // Drop to the other user in a child process, where the refusal shows.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, since after setuid the process lacks the privilege to change
            // it. _exit keeps the child out of the fixture's teardown, and its code tells the
            // parent which step failed.
            if (setgid(otherGroup) != 0 || setuid(otherUser) != 0) _exit(2);
            HANDLE token = nullptr;
            // Creating a token for root needs no privilege; the refusal comes when it is used.
            if (!ZelCreateUserToken(0, 0, 0, nullptr, &token)) _exit(3);
            const bool refused = !ImpersonateLoggedOnUser(token) && GetLastError() == ERROR_PRIVILEGE_NOT_HELD;
            const bool unchanged = access("/root", W_OK) != 0;
            _exit(refused && unchanged ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // The exit code means something only after a normal exit, so a child killed by a signal
        // fails here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        ScopedToken rootToken;
        ASSERT_TRUE(ZelCreateUserToken(0, 0, 0, nullptr, &rootToken.handle));
        EXPECT_FALSE(ImpersonateLoggedOnUser(rootToken.handle));
        EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    }
}

}  // namespace
