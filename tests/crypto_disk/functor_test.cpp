// The asynchronous runner: stages in order until the first failure, aborts,
// exactly one outcome after the final state, and the identities that the
// stages run with.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "disk_test_support.h"
#include "frame/check.h"
#include "win32/security_token.h"
#include "zel/task_launcher.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;
using Kind = RecordedEvent::Kind;

// The order is the state after success, the state after failure or cancellation, and the operation
// named in the outcome.
constexpr CompletionOptions createOptions{crypto_disk_state::Created, crypto_disk_state::NotCreated,
                                          operation_type::Create};

// Holds what it is given to launch until the test lets it run.
class DeferringLauncher final : public zel::ITaskLauncher {
public:
    // The count is kept but never deletes the object, because the launcher lives on the test's
    // stack and has to outlast its users.
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        // Besides its own identifier it answers to 0; for anything else the caller's pointer is
        // left untouched.
        if (iid != 0 && iid != zel::ITaskLauncher::iid) return zel::eInterfaceNotSupported;
        *object = static_cast<zel::ITaskLauncher*>(this);
        AddRef();
        return zel::sOk;
    }
    zel::result_t Launch(zel::IRunnable* runnable) override {
        // The reference keeps the runner alive after the caller has let go of it. There is a
        // single slot, so a second launch would replace the first.
        held_ = zel::Ref<zel::IRunnable>(runnable);
        return zel::sOk;
    }
    // Runs the held runnable on a thread of its own.
    std::thread RunHeld() {
        // The reference moves into the thread and leaves the slot empty. The flag is set before
        // Run, so whoever sees an effect of the run also finds started true. The thread uses this
        // object and must be joined before it goes.
        return std::thread([runnable = std::move(held_), this] {
            started = true;
            runnable->Run();
        });
    }
    std::atomic<bool> started{false};

private:
    std::atomic<std::uint32_t> references_{0};
    zel::Ref<zel::IRunnable> held_;
};

class FunctorTest : public DiskTest {
protected:
    crypto_disk_state StateOf(CryptoDiskFileImpl& disk) {
        crypto_disk_state state{};
        EXPECT_EQ(disk.GetState(&state), zel::sOk);
        return state;
    }
};

// The launch is held back, so the shutdown is certain to come before the first stage. It runs on a
// second thread because it blocks until the runner has finished, and the runner is only let go
// here.
TEST_F(FunctorTest, ShutdownBeforeTheFirstStageCancelsAndWaitsForTheRun) {
    DeferringLauncher launcher;
    // Has to be in place before InitNew, which launches its runner through this service.
    const ServiceOverride useLauncher(GetHost(), zel::ITaskLauncher::iid, &launcher);
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    const zel::string16_t path = DrivePath(directory_ / "cancelled.cd");
    ASSERT_EQ(disk->InitNew(path, 1 << 20, u"password"sv, SettingsWithId(1)), zel::sOk);
    // InitNew has returned but the runner is still held, so the disk stays in its transient state.
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::Creating);
    const zel::Ref<ICompletionAndShutdown> task = Access::CurrentTask(*disk);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->IsAborted(), zel::sFalse);

    auto shutdown = std::async(std::launch::async, [&] {
        const zel::result_t result = disk->Shutdown();
        // Read on the same thread straight after Shutdown returns: false would mean that it came
        // back without waiting for the run.
        return std::make_pair(result, launcher.started.load());
    });
    while (task->IsAborted() != zel::sOk) std::this_thread::yield();
    // Let go only once the abort is flagged, so the runner meets it before its first stage and no
    // "started" line is traced.
    std::thread worker = launcher.RunHeld();
    const auto [result, ranBeforeReturn] = shutdown.get();
    worker.join();

    EXPECT_EQ(result, zel::sOk);
    EXPECT_TRUE(ranBeforeReturn);
    EXPECT_EQ(CapturedCount("Invoked Shutdown() on a task that never used to run."), 1u);
    EXPECT_EQ(CapturedCount("Received abort for functor"), 1u);
    EXPECT_EQ(CapturedCount(":1) started."), 0u);
    EXPECT_EQ(StateOf(*disk), crypto_disk_state::NotCreated);
    EXPECT_FALSE(Access::HasCurrentTask(*disk));
    const auto outcomes = events_.OutcomesFor(path);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::Cancelled);
    EXPECT_EQ(outcomes[0].operation, operation_type::Create);
    // The file is made by the creation stage, which never ran.
    EXPECT_FALSE(std::filesystem::exists(directory_ / "cancelled.cd"));
}

TEST_F(FunctorTest, StagesRunInOrderUntilTheFirstFailure) {
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::size_t stagesStarted;
        zel::result_t result;
    };
    // The second creation of the same file fails, so both stages run; a
    // missing directory fails the first and the second never starts.
    const Case cases[] = {
        {"first succeeds", directory_ / "twice.cd", 2, zel::eAlreadyExists},
        {"first fails", directory_ / "missing" / "never.cd", 1, zel::ePathNotFound},
    };
    // Events add up over the loop, so the first case waits for one outcome in all and the second
    // for two.
    std::size_t outcomes = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        GetHost().Trace().ClearCaptured();
        zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
        const zel::string16_t path = DrivePath(entry.file);
        // Fills in what a creation needs without starting it, so that the test can launch a runner
        // with stages of its own choice.
        Access::PrepareCreation(*disk, path, 1 << 20, u"password"sv);
        // The same stage is listed twice: in an existing directory the first pass creates the file
        // and the second fails with eAlreadyExists, while in a missing directory the first already
        // fails with ePathNotFound.
        zel::Ref<Functor> functor =
            Access::MakeFunctor(*disk, {{&CryptoDiskFileImpl::AsyncInitNew, true}, {&CryptoDiskFileImpl::AsyncInitNew, true}},
                                createOptions);
        ASSERT_EQ(Access::Launch(*disk, *functor), zel::sOk);
        // With the test's reference gone, the launched run has to keep the runner alive by itself.
        functor.Reset();
        ASSERT_TRUE(events_.WaitForOutcomes(++outcomes));
        const auto recorded = events_.OutcomesFor(path);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].kind, Kind::Failed);
        EXPECT_EQ(recorded[0].result, entry.result);
        // Each stage that begins traces one such line, so the count is the number of stages
        // reached: 2 and 1.
        EXPECT_EQ(CapturedCount(":1) started."), entry.stagesStarted);
        EXPECT_EQ(StateOf(*disk), crypto_disk_state::NotCreated);
    }
}

TEST_F(FunctorTest, OneOutcomeArrivesAfterTheFinalStateIsSet) {
    std::vector<zel::Ref<CryptoDiskFileImpl>> disks;
    std::mutex disksLock;
    // Called as an outcome is delivered; the state returned is stored with the event as stateSeen.
    // Were the outcome sent too early, a transient state such as Creating would be seen here. The
    // lock is needed because the test's thread may be adding a disk at the same moment.
    events_.onOutcome = [&](const zel::string16_t& path) -> std::optional<crypto_disk_state> {
        std::scoped_lock guard(disksLock);
        for (auto& disk : disks) {
            zel::string16_t diskPath;
            if (disk->GetPath(&diskPath) == zel::sOk && diskPath == path) return StateOf(*disk);
        }
        return std::nullopt;
    };
    const zel::string16_t good = DrivePath(directory_ / "good.cd");
    const zel::string16_t bad = DrivePath(directory_ / "missing" / "bad.cd");
    for (const auto& path : {good, bad}) {
        zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
        {
            std::scoped_lock guard(disksLock);
            // The disk is listed before its creation starts, since the outcome may arrive before
            // InitNew returns and the callback has to find it.
            disks.push_back(disk);
        }
        ASSERT_EQ(disk->InitNew(path, 1 << 20, u"password"sv, SettingsWithId(2)), zel::sOk);
    }
    ASSERT_TRUE(events_.WaitForOutcomes(2));
    const auto goodOutcomes = events_.OutcomesFor(good);
    const auto badOutcomes = events_.OutcomesFor(bad);
    ASSERT_EQ(goodOutcomes.size(), 1u);
    ASSERT_EQ(badOutcomes.size(), 1u);
    EXPECT_EQ(goodOutcomes[0].kind, Kind::Finished);
    EXPECT_EQ(goodOutcomes[0].result, zel::sOk);
    EXPECT_EQ(goodOutcomes[0].stateSeen, crypto_disk_state::Created);
    EXPECT_EQ(badOutcomes[0].kind, Kind::Failed);
    EXPECT_EQ(badOutcomes[0].stateSeen, crypto_disk_state::NotCreated);
    // The callback refers to the local list and lock, so it is removed before they go out of
    // scope.
    events_.onOutcome = nullptr;
}

TEST_F(FunctorTest, ConfigurationIsCheckedAndAbortIsSticky) {
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    zel::Ref<Functor> functor = zel::MakeObject<Functor>(Locator());
    EXPECT_EQ(functor->IsAborted(), zel::sFalse);

    // Returns the text of a failed check. Each UTF-16 unit is cut to one char, which suits the
    // plain ASCII searched for; the fixed answer for a call that did not throw contains none of
    // those texts, so the expectation fails.
    const auto messageOf = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const zel::CheckFailedException& exception) {
            std::string text;
            for (char16_t unit : exception.Message()) text.push_back(static_cast<char>(unit));
            return text;
        }
        return "no exception";
    };
    // A transient state such as Mounting or Unmounting cannot be a final one: a disk left there
    // would wait for an operation that is already over. Success and failure states are checked
    // separately.
    EXPECT_NE(messageOf([&] {
                  functor->SetCompletionOptions(
                      {crypto_disk_state::Mounting, crypto_disk_state::Created, operation_type::Mount});
              }).find("Transient finalSuccessState:crypto_disk_state::Mounting"),
              std::string::npos);
    EXPECT_NE(messageOf([&] {
                  functor->SetCompletionOptions(
                      {crypto_disk_state::Created, crypto_disk_state::Unmounting, operation_type::Mount});
              }).find("Transient finalFailureState:crypto_disk_state::Unmounting"),
              std::string::npos);
    // The first assignment is accepted and the second refused, even though it names the same disk.
    functor->AssignToMaster(disk);
    EXPECT_NE(messageOf([&] { functor->AssignToMaster(disk); }).find(" already has a master "), std::string::npos);

    // A run without stages completes with success at once.
    functor->SetCompletionOptions({crypto_disk_state::Created, crypto_disk_state::NotCreated, operation_type::Create});
    // The final state is set by the run itself, so after it the options are frozen and even valid
    // ones are refused.
    EXPECT_EQ(functor->Run(), zel::sOk);
    EXPECT_NE(messageOf([&] { functor->SetCompletionOptions(createOptions); }).find(" already used to run."),
              std::string::npos);
    crypto_disk_state state{};
    ASSERT_EQ(disk->GetState(&state), zel::sOk);
    EXPECT_EQ(state, crypto_disk_state::Created);

    // Cancelling after the end is no error, and the abort flag it sets remains through
    // SignalCompletion and Shutdown.
    EXPECT_EQ(functor->Cancel(), zel::sOk);
    EXPECT_EQ(functor->IsAborted(), zel::sOk);
    // This runner was never the disk's current task, so nobody signalled it.
    EXPECT_EQ(functor->SignalCompletion(), zel::sOk);
    EXPECT_EQ(functor->Shutdown(), zel::sOk);
    EXPECT_EQ(functor->IsAborted(), zel::sOk);
}

// A missing file gives nullopt, which equals no user id, so it fails the owner checks instead of
// passing as root's.
std::optional<uid_t> OwnerOf(const std::filesystem::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

TEST_F(FunctorTest, StagesRunWithTheCallersOrTheWorkersIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user's identity needs root";
    constexpr DWORD otherUser = 65534;
    std::filesystem::create_directories(directory_ / "open");
    std::filesystem::create_directories(directory_ / "closed");
    // The outer directory must let the other user pass through. In "open" anyone may create files,
    // while in "closed" only its owner, root, may.
    std::filesystem::permissions(directory_, std::filesystem::perms(0755));
    std::filesystem::permissions(directory_ / "open", std::filesystem::perms(0777));
    std::filesystem::permissions(directory_ / "closed", std::filesystem::perms(0755));
    const zel::string16_t allowed = DrivePath(directory_ / "open" / "user.cd");
    const zel::string16_t refused = DrivePath(directory_ / "closed" / "user.cd");
    const zel::string16_t privileged = DrivePath(directory_ / "closed" / "worker.cd");

    zel::Ref<CryptoDiskFileImpl> allowedDisk = NewDisk();
    zel::Ref<CryptoDiskFileImpl> refusedDisk = NewDisk();
    zel::Ref<CryptoDiskFileImpl> privilegedDisk = NewDisk();
    // Impersonation applies to a single thread, so this one takes the other user's identity and
    // the test's own thread stays root.
    std::thread caller([&] {
        HANDLE token = nullptr;
        ASSERT_TRUE(ZelCreateUserToken(otherUser, otherUser, 0, nullptr, &token));
        ASSERT_TRUE(ImpersonateLoggedOnUser(token));
        // The thread keeps the identity after the handle is closed.
        CloseHandle(token);
        EXPECT_EQ(allowedDisk->InitNew(allowed, 1 << 20, u"password"sv, SettingsWithId(3)), zel::sOk);
        EXPECT_EQ(refusedDisk->InitNew(refused, 1 << 20, u"password"sv, SettingsWithId(4)), zel::sOk);
        Access::PrepareCreation(*privilegedDisk, privileged, 1 << 20, u"password"sv);
        // With false the stage runs with the worker's identity; InitNew above gives the same stage
        // the caller's.
        zel::Ref<Functor> functor =
            Access::MakeFunctor(*privilegedDisk, {{&CryptoDiskFileImpl::AsyncInitNew, false}}, createOptions);
        EXPECT_EQ(Access::Launch(*privilegedDisk, *functor), zel::sOk);
        EXPECT_TRUE(RevertToSelf());
    });
    caller.join();
    ASSERT_TRUE(events_.WaitForOutcomes(3));

    ASSERT_EQ(events_.OutcomesFor(allowed).size(), 1u);
    EXPECT_EQ(events_.OutcomesFor(allowed)[0].kind, Kind::Finished);
    // The file was made on a worker thread, yet it belongs to the other user: the caller's
    // identity was taken along to the stage.
    EXPECT_EQ(OwnerOf(directory_ / "open" / "user.cd"), otherUser);
    ASSERT_EQ(events_.OutcomesFor(refused).size(), 1u);
    EXPECT_EQ(events_.OutcomesFor(refused)[0].kind, Kind::Failed);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "closed" / "user.cd"));
    ASSERT_EQ(events_.OutcomesFor(privileged).size(), 1u);
    EXPECT_EQ(events_.OutcomesFor(privileged)[0].kind, Kind::Finished);
    // The same directory refused the other user, and the launch came from that user's thread, so
    // root as owner shows that the worker's own identity was used.
    EXPECT_EQ(OwnerOf(directory_ / "closed" / "worker.cd"), 0u);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
