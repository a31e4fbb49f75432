// The disk operations against a driver-side service whose file system runs
// out of space or fails with an I/O error: each operation ends with that
// cause as its outcome, and the disk still opens with the password it had,
// its settings and synced data as they were.
#include <functional>

#include "disk_operations_test_support.h"
#include "encryption/crypto_disk/result_codes.h"
#include "faulty_file_system.h"
#include "warden/drive/platform_drive_map.h"
#include "warden/service/crypto_disk_manager_impl.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Kind = RecordedEvent::Kind;

// The file system inside the warden and the tests share one FaultPlan through faults_, so a test
// can switch faults on and off while the warden runs. The override makes the host answer requests
// for the driver service with this warden for as long as override_ holds a value.
class StorageFaultTest : public DiskOperationsTest {
protected:
    void SetUp() override {
        DiskOperationsTest::SetUp();
        warden::WardenEnvironment environment{std::make_shared<warden::test::FaultyFileSystem>(faults_),
                                              std::make_shared<warden::PlatformDriveMap>(),
                                              std::make_shared<warden::InProcessVolumeBackend>()};
        warden_ = warden::CreateCryptoDiskManager(std::move(environment));
        override_.emplace(GetHost(), driver::ICryptoDiskManager::iid, warden_.Get());
    }
    // The override goes first, while the host it was built on is still up, then the warden, and
    // only then what the base fixture set up.
    void TearDown() override {
        override_.reset();
        warden_ = nullptr;
        DiskOperationsTest::TearDown();
    }

    // Copies the values into the shared plan instead of replacing the pointer, because the file
    // system keeps the plan it was given in SetUp. The failure is stored before the budget and the
    // sync flag that bring it into effect.
    void Arm(const warden::test::FaultPlan& fault) {
        faults_->failure = fault.failure.load();
        faults_->writeBudget = fault.writeBudget.load();
        faults_->failSync = fault.failSync.load();
    }
    // A budget of -1 sets no limit on writes. The failure keeps its last value, which has no
    // effect while neither trigger is set.
    void Disarm() {
        faults_->writeBudget = -1;
        faults_->failSync = false;
    }

    std::shared_ptr<warden::test::FaultPlan> faults_ = std::make_shared<warden::test::FaultPlan>();
    zel::Ref<driver::ICryptoDiskManager> warden_;
    std::optional<ServiceOverride> override_;
};

std::unique_ptr<warden::test::FaultPlan> Plan(zel::result_t failure, std::int64_t budget, bool failSync) {
    auto plan = std::make_unique<warden::test::FaultPlan>();
    plan->failure = failure;
    plan->writeBudget = budget;
    plan->failSync = failSync;
    return plan;
}

TEST_F(StorageFaultTest, EveryOperationEndsWithTheCauseAndTheDiskKeepsItsPasswordAndData) {
    struct Fault {
        const char* name;
        std::unique_ptr<warden::test::FaultPlan> plan;
    };
    // The budget counts the bytes that still succeed: 64 lets a write start and cuts it short, 0
    // fails at once, and -1 lets every write through so that only the sync fails.
    Fault faults[3] = {{"short write, then no space", Plan(zel::eOutOfSpace, 64, false)},
                       {"I/O error at the first byte", Plan(zel::eMediaError, 0, false)},
                       {"sync fails for lack of space", Plan(zel::eOutOfSpace, -1, true)}};
    // Id 7 and letter G differ from the 8 and H that the settings operation tries to store, so a
    // change that slipped through would show in the comparison with the settings read before.
    const CryptoDiskSettings settings = SettingsWithId(7, u'G');
    const zel::ByteVector data(8192, 0x6B);
    struct Operation {
        const char* name;
        std::function<zel::result_t(CryptoDiskFileImpl&)> run;  // answers the outcome's result
    };
    const Operation operations[] = {
        {"settings",
         [](CryptoDiskFileImpl& disk) { return disk.SetSettings(SettingsWithId(8, u'H')); }},
        {"password change",
         [this](CryptoDiskFileImpl& disk) {
             // A password change reports its end through an event, so its result is taken from the
             // recorded outcome; the settings call returns its result directly.
             return RunToOutcome([&] {
                        return disk.ChangePassword(zel::ConstString16(u"old"sv), zel::ConstString16(u"new"sv));
                    })
                 .result;
         }},
        {"volume write",
         [this](CryptoDiskFileImpl&) {
             const zel::ByteVector more(64 * 1024, 0x11);
             // The 64 KiB start at offset 8192, right behind the 8 KiB of synced data, so even a
             // partly completed write leaves the range that is compared later alone.
             const auto volume = OpenVolume(u'R');
             const zel::result_t written = volume->Write(8192, zel::ConstByteRange(more));
             // The fault may show in the write or only in the flush, and the first of the two to
             // fail gives the answer.
             return zel::Failed(written) ? written : volume->Flush();
         }},
    };
    for (const Fault& fault : faults) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " with " + fault.name);
            const auto container = directory_ / "vault.cd";
            // Each of the nine combinations starts from a new container, so damage from one round
            // cannot show up in the next.
            std::filesystem::remove(container);
            CreateDisk(container, u"old"sv, settings);
            zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
            ASSERT_EQ(MountToOutcome(*disk, u'R', u"old"sv).kind, Kind::Finished);
            ASSERT_EQ(OpenVolume(u'R')->Write(0, zel::ConstByteRange(data)), zel::sOk);
            // The flush comes before the fault is armed. Only data that was synced is promised to
            // survive.
            ASSERT_EQ(OpenVolume(u'R')->Flush(), zel::sOk);
            const bool onTheVolume = std::string(operation.name) == "volume write";
            if (!onTheVolume) {
                // Settings and password changes run on an unmounted disk, while the volume write
                // needs the mount to stay.
                ASSERT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
            }

            CryptoDiskSettings before;
            ASSERT_EQ(disk->GetSettings(&before), zel::sOk);
            // Armed only after the preparation is done, so the operation under test is the first
            // to meet the fault.
            Arm(*fault.plan);
            EXPECT_EQ(operation.run(*disk), fault.plan->failure.load());
            Disarm();
            if (onTheVolume) {
                // Runs after Disarm, so the unmount itself has working storage even though the
                // write before it failed.
                EXPECT_EQ(RunToOutcome([&] { return disk->Unmount(true); }).kind, Kind::Finished);
            }
            // Drops the test's reference before the container is opened again, so the checks below
            // go through a newly opened disk.
            disk = nullptr;

            zel::Ref<CryptoDiskFileImpl> reopened = OpenDisk(container);
            CryptoDiskSettings read;
            ASSERT_EQ(reopened->GetSettings(&read), zel::sOk);
            EXPECT_EQ(read, before);
            // For the password change this shows that the failed attempt did not replace the old
            // password.
            ASSERT_EQ(MountToOutcome(*reopened, u'S', u"old"sv).kind, Kind::Finished) << "the old password holds";
            zel::ByteVector read8k(data.size());
            ASSERT_EQ(OpenVolume(u'S')->Read(0, read8k.data(), read8k.size()), zel::sOk);
            EXPECT_EQ(read8k, data);
            ASSERT_EQ(RunToOutcome([&] { return reopened->Unmount(false); }).kind, Kind::Finished);
        }
    }
}

// What was written to a volume and cannot be made durable keeps it mounted:
// the unmount fails with the cause, and one after the fault unmounts.
TEST_F(StorageFaultTest, AnUnmountWhoseSyncFailsEndsWithTheCauseAndKeepsTheVolumeMounted) {
    const auto container = directory_ / "vault.cd";
    CreateDisk(container, u"old"sv);
    zel::Ref<CryptoDiskFileImpl> disk = OpenDisk(container);
    ASSERT_EQ(MountToOutcome(*disk, u'T', u"old"sv).kind, Kind::Finished);
    ASSERT_EQ(OpenVolume(u'T')->Write(0, zel::ConstByteRange(zel::ByteVector(4096, 0x22))), zel::sOk);
    // The temporary plan lives until the end of this statement, which is enough because Arm copies
    // its values. Writes still succeed; only syncs fail.
    Arm(*Plan(zel::eMediaError, -1, true));
    // The 4096 bytes were written without a flush, so the unmount is what has to make them
    // durable, and it runs into the failing sync.
    const RecordedEvent refused = RunToOutcome([&] { return disk->Unmount(false); });
    Disarm();
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_EQ(refused.result, zel::eMediaError);
    EXPECT_TRUE(IsMountedAt(u'T'));
    // The refused unmount must leave the disk in a state from which the same call succeeds once
    // the storage works again.
    EXPECT_EQ(RunToOutcome([&] { return disk->Unmount(false); }).kind, Kind::Finished);
    EXPECT_FALSE(IsMountedAt(u'T'));
}

TEST_F(StorageFaultTest, ACreationThatMeetsAFaultEndsWithTheCauseAndLeavesNoFile) {
    // The list holds both plans until the loop ends, so the references stay valid. The first fault
    // strikes after 100 bytes, the second at a sync.
    for (const auto& plan : {Plan(zel::eOutOfSpace, 100, false), Plan(zel::eMediaError, -1, true)}) {
        // Both rounds use the same name, which works because the first must leave no file behind.
        const auto container = directory_ / "new.cd";
        zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
        Arm(*plan);
        const RecordedEvent outcome = RunToOutcome([&] {
            return disk->InitNew(DrivePath(container), 1 << 20, zel::ConstString16(u"secret"sv), SettingsWithId(3));
        });
        Disarm();
        EXPECT_EQ(outcome.kind, Kind::Failed);
        EXPECT_EQ(outcome.result, plan->failure.load());
        EXPECT_FALSE(std::filesystem::exists(container));
    }
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
