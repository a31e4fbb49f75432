// The transition table of the disk object: every operation refused in a
// state leaves the object exactly as it was; a launch that fails restores the
// state and publishes nothing.
#include <fstream>

#include "disk_test_support.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/crypto_disk_state.h"
#include "zel/task_launcher.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;

// The loops below try only the states listed here, so a state added to the enum has to be added
// here too. There are twelve entries; a later test uses the value 12 as one without a name.
constexpr crypto_disk_state allStates[] = {
    crypto_disk_state::NotCreated,       crypto_disk_state::Creating,   crypto_disk_state::Converting,
    crypto_disk_state::Created,          crypto_disk_state::PasswordChanging, crypto_disk_state::Mounting,
    crypto_disk_state::Mounted,          crypto_disk_state::Formating,  crypto_disk_state::FormatCancelling,
    crypto_disk_state::Unmounting,       crypto_disk_state::Deleting,   crypto_disk_state::Deleted,
};

class DiskStatesTest : public DiskTest {};

// Crosses each operation with each state missing from its accepted list and compares the object
// before and after the call. Four operations accept one state and are refused in 11, the start
// accepts four and is refused in 8, which makes 52 refusals.
TEST_F(DiskStatesTest, RefusedOperationsLeaveTheObjectAsItWas) {
    const auto container = directory_ / "table.cd";
    zel::Ref<CryptoDiskFileImpl> created = CreateDisk(container, u"password"sv, SettingsWithId(1));
    // InitByCryptoDisk gets a real driver disk; with a null one, a refusal could come from the
    // argument instead of the state.
    const zel::Ref<driver::ICryptoDisk> driverDisk = Access::CryptoDisk(*created);
    ASSERT_TRUE(driverDisk);
    const zel::string16_t newPath = DrivePath(directory_ / "never.cd");

    struct Operation {
        const char* name;
        std::function<zel::result_t(CryptoDiskFileImpl&)> call;
        // The states in which the operation is not refused.
        std::vector<crypto_disk_state> accepted;
        zel::result_t refusal;
        const char* message;  // followed by the state text and "'." (empty: no text)
    };
    const Operation operations[] = {
        {"InitNew",
         [&](CryptoDiskFileImpl& disk) { return disk.InitNew(newPath, 1 << 20, u"password"sv, SettingsWithId(2)); },
         {crypto_disk_state::NotCreated},
         zel::eInvalidState,
         "Expecting only NotCreated state, whereas the actual state is '"},
        {"InitExisting", [&](CryptoDiskFileImpl& disk) { return disk.InitExisting(DrivePath(container)); },
         {crypto_disk_state::NotCreated}, zel::eInvalidState, ""},
        {"InitByCryptoDisk", [&](CryptoDiskFileImpl& disk) { return disk.InitByCryptoDisk(driverDisk.Get()); },
         {crypto_disk_state::NotCreated}, zel::eInvalidState, ""},
        {"SetSettings", [&](CryptoDiskFileImpl& disk) { return disk.SetSettings(SettingsWithId(3, u'Q')); },
         {crypto_disk_state::Created}, eNotIdle, ""},
        {"StartAsyncOperationUnsafe",
         [&](CryptoDiskFileImpl& disk) { return Access::StartAsyncOperation(disk, crypto_disk_state::Mounting); },
         {crypto_disk_state::NotCreated, crypto_disk_state::Created, crypto_disk_state::Mounted,
          crypto_disk_state::Deleted},
         zel::eUnknownException,
         "Called while in non-static state '"},
    };

    for (const Operation& operation : operations) {
        for (const crypto_disk_state state : allStates) {
            if (std::find(operation.accepted.begin(), operation.accepted.end(), state) != operation.accepted.end())
                continue;
            SCOPED_TRACE(std::string(operation.name) + " in " + StateText(state));
            // A fresh object for each pair, so nothing a previous call did can hide or cause a
            // difference.
            zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
            // Password, contexts and driver disk are put in place first, because the checks after
            // the call want to find them still there. The state is forced last, so this
            // preparation runs in the state OpenDisk left.
            Access::StorePassword(*disk, u"password"sv);
            ASSERT_EQ(Access::EnsureDiskObjectsInitialized(*disk, true), zel::sOk);
            Access::SetState(*disk, state);
            // Snapshots are taken after the preparation, and the trace is cleared here too, so the
            // checks below concern the refused call alone.
            const CryptoDiskMeta metaBefore = Access::Meta(*disk);
            const std::size_t eventsBefore = events_.Events().size();
            GetHost().Trace().ClearCaptured();

            EXPECT_EQ(operation.call(*disk), operation.refusal);

            crypto_disk_state after{};
            ASSERT_EQ(disk->GetState(&after), zel::sOk);
            EXPECT_EQ(after, state);
            zel::string16_t path;
            ASSERT_EQ(disk->GetPath(&path), zel::sOk);
            EXPECT_EQ(path, DrivePath(container));
            EXPECT_EQ(Access::Meta(*disk), metaBefore);
            EXPECT_FALSE(Access::HasCurrentTask(*disk));
            EXPECT_TRUE(Access::HasPassword(*disk));
            EXPECT_TRUE(Access::HasContexts(*disk));
            EXPECT_TRUE(Access::HasCryptoDisk(*disk));
            EXPECT_EQ(events_.Events().size(), eventsBefore);
            // An empty message means the row makes no claim about the trace. Otherwise exactly one
            // captured line must hold the message, the state's text and the closing quote and full
            // stop.
            if (*operation.message) {
                EXPECT_EQ(CapturedCount(std::string(operation.message) + StateText(state) + "'."), 1u);
            }
        }
    }
    // InitNew was refused eleven times with this path; none of those calls may have created the
    // file.
    EXPECT_FALSE(std::filesystem::exists(directory_ / "never.cd"));
}

TEST_F(DiskStatesTest, EveryStateIsReportedAsSet) {
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    zel::string16_t path;
    // An object without a container has no path yet and must say so instead of returning an empty
    // one.
    EXPECT_EQ(disk->GetPath(&path), zel::eNotInitialized);
    for (const crypto_disk_state state : allStates) {
        Access::SetState(*disk, state);
        crypto_disk_state reported{};
        ASSERT_EQ(disk->GetState(&reported), zel::sOk);
        EXPECT_EQ(reported, state);
    }
}

// Starts from Created, where a start is allowed, so each refusal comes from the target state and
// not from the current one.
TEST_F(DiskStatesTest, StartOnlyAcceptsStatesWithAnOperation) {
    const auto container = directory_ / "start.cd";
    CreateDisk(container, u"password"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    struct Case {
        crypto_disk_state target;
        zel::result_t result;
        std::string message;
    };
    // FormatCancelling gets eMethodNotFound because no operation can be started for it, while
    // Created and the out-of-range value 12 are turned down as not transient. The last row also
    // fixes how an unnamed value is printed.
    const Case cases[] = {
        {crypto_disk_state::FormatCancelling, zel::eMethodNotFound,
         "Unknown state 'crypto_disk_state::FormatCancelling'."},
        {crypto_disk_state::Created, zel::eUnknownException, "Not a transient state 'crypto_disk_state::Created'."},
        {static_cast<crypto_disk_state>(12), zel::eUnknownException,
         "Not a transient state 'unknown crypto_disk_state value (12)'."},
    };
    // One object serves all three cases, so each case ends by checking that it is still Created
    // and has no task.
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.message);
        GetHost().Trace().ClearCaptured();
        EXPECT_EQ(Access::StartAsyncOperation(*disk, entry.target), entry.result);
        EXPECT_EQ(CapturedCount(entry.message), 1u);
        crypto_disk_state state{};
        ASSERT_EQ(disk->GetState(&state), zel::sOk);
        EXPECT_EQ(state, crypto_disk_state::Created);
        EXPECT_FALSE(Access::HasCurrentTask(*disk));
    }
}

// Every row of the operation table runs its operation and, when its first
// stage fails, ends in the row's failure state with one failure event. The
// disk object has no password and no mounted volume, which no stage accepts
// (the stages that have not landed yet answer 0x80000043). Unmounting is not
// among them: it needs no password, and a volume that is not mounted leaves
// nothing to refuse.
TEST_F(DiskStatesTest, EveryOperationEndsInItsFailureStateWhenItsStageFails) {
    const auto container = directory_ / "rows.cd";
    CreateDisk(container, u"password"sv);
    // The object is put in from, started towards transient, and must end in failureState. In all
    // five rows failureState equals from, so a failed first stage amounts to a rollback.
    struct Row {
        crypto_disk_state from;
        crypto_disk_state transient;
        operation_type operation;
        crypto_disk_state failureState;
    };
    const Row rows[] = {
        {crypto_disk_state::NotCreated, crypto_disk_state::Converting, operation_type::ConvertLegacyCryptoDisk,
         crypto_disk_state::NotCreated},
        {crypto_disk_state::Created, crypto_disk_state::PasswordChanging, operation_type::ChangePassword,
         crypto_disk_state::Created},
        {crypto_disk_state::Created, crypto_disk_state::Mounting, operation_type::Mount, crypto_disk_state::Created},
        {crypto_disk_state::Mounted, crypto_disk_state::Formating, operation_type::Format, crypto_disk_state::Mounted},
        {crypto_disk_state::Created, crypto_disk_state::Deleting, operation_type::Delete, crypto_disk_state::Created},
    };
    // Starts at 1, the creation above, and grows by one per row to 6. Events() also holds progress
    // events while WaitForOutcomes skips them, so the shared number fits only as long as none is
    // published.
    std::size_t outcomes = events_.Events().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(StateText(row.transient));
        zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
        Access::SetState(*disk, row.from);
        GetHost().Trace().ClearCaptured();
        ASSERT_EQ(Access::StartAsyncOperation(*disk, row.transient), zel::sOk);
        ASSERT_TRUE(events_.WaitForOutcomes(++outcomes));
        EXPECT_EQ(disk->Shutdown(), zel::sOk);
        // All rows use the same container, so the list also holds the creation and earlier rows;
        // only its last entry belongs to this row.
        const auto recorded = events_.OutcomesFor(DrivePath(container));
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(recorded.back().kind, RecordedEvent::Kind::Failed);
        EXPECT_EQ(recorded.back().operation, row.operation);
        EXPECT_TRUE(zel::Failed(recorded.back().result));
        crypto_disk_state state{};
        ASSERT_EQ(disk->GetState(&state), zel::sOk);
        EXPECT_EQ(state, row.failureState);
        EXPECT_FALSE(Access::HasCurrentTask(*disk));
        // Only the first stage ran: a Mount stops before its label stage.
        EXPECT_EQ(CapturedCount(":1) started."), 1u);
    }
    EXPECT_EQ(events_.Events().size(), outcomes);
}

// A task launcher that refuses every runnable.
class RefusingLauncher final : public zel::ITaskLauncher {
public:
    std::uint32_t AddRef() override { return ++references_; }
    // Counts only and deletes nothing, since the launcher lives on the test's stack.
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (iid != 0 && iid != zel::ITaskLauncher::iid) return zel::eInterfaceNotSupported;
        *object = static_cast<zel::ITaskLauncher*>(this);
        AddRef();
        return zel::sOk;
    }
    // Fails at once and neither runs nor keeps the runnable, so the test has no outcome to wait
    // for.
    zel::result_t Launch(zel::IRunnable*) override { return zel::eInsufficientResources; }

private:
    std::atomic<std::uint32_t> references_{0};
};

TEST_F(DiskStatesTest, FailedLaunchRestoresTheStateAndPublishesNothing) {
    RefusingLauncher launcher;
    // Locals are destroyed in reverse order: the disk reference goes first, then the override is
    // taken back, then the launcher goes. Another order could leave the host with a pointer to a
    // dead launcher.
    const ServiceOverride useLauncher(GetHost(), zel::ITaskLauncher::iid, &launcher);
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();

    EXPECT_EQ(disk->InitNew(DrivePath(directory_ / "refused.cd"), 1 << 20, u"password"sv, SettingsWithId(4)),
              zel::eInsufficientResources);

    crypto_disk_state state{};
    ASSERT_EQ(disk->GetState(&state), zel::sOk);
    EXPECT_EQ(state, crypto_disk_state::NotCreated);
    EXPECT_FALSE(Access::HasCurrentTask(*disk));
    EXPECT_EQ(CapturedCount("Launch aborted."), 1u);
    // This test creates no other disk, so the whole list has to be empty, not just unchanged.
    EXPECT_TRUE(events_.Events().empty());
    EXPECT_FALSE(std::filesystem::exists(directory_ / "refused.cd"));
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
