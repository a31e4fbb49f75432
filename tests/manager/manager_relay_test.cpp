// The manager's registry walks and outcome relay against scripted disk
// objects: disks the driver reports mounted, stale entries, synchronous
// mounts that fail, and outcomes that arrive late.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "encryption/crypto_disk/result_codes.h"
#include "host/host.h"
#include "host/host_tracer.h"
#include "scripted_disks.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

using namespace std::literals;
using scripted::ScriptedDisk;
using scripted::ScriptedFactory;

// Each test fills the factory's settings first and then calls CreateManager, because the manager
// takes over the mounted disks while it is being built. Outcomes come either from a scripted
// disk's own thread or straight from the test through broadcaster_.
class ManagerRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side out of each other's
        // directories.
        directory_ = std::filesystem::temp_directory_path() /
                     ("zel-manager-relay-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_ / "state");
        zel::host::HostOptions options;
        options.modulePath = ZEL_TEST_MODULE_PATH;
        options.stateDirectory = directory_ / "state";
        options.trace.level = zel::traceLevelDetail;
        // CapturedCount reads these captured lines, so the tests that count trace messages depend
        // on this.
        options.trace.capture = true;
        host_ = std::make_unique<zel::host::Host>(options);
        broadcaster_ = host_->Service<ICryptoDiskManagerEvents>();
        ASSERT_TRUE(broadcaster_);
        factory_ = zel::Ref<ScriptedFactory>(new ScriptedFactory(broadcaster_.Get()));
        // The override must be in place before a manager is created, so that the manager gets its
        // disks from the scripted factory.
        host_->OverrideService(ICryptoDiskFileFactory::iid,
                               zel::Ref<zel::IObject>(static_cast<ICryptoDiskFileFactory*>(factory_.Get())));
    }
    void TearDown() override {
        // The manager goes first, while the host and the broadcaster it works with still exist.
        // The publisher threads are joined next, since they report through the broadcaster, and
        // only then are the broadcaster and the host let go.
        manager_.Reset();
        for (const zel::Ref<ScriptedDisk>& disk : factory_->Made()) disk->JoinPublisher();
        broadcaster_.Reset();
        host_.reset();
        factory_.Reset();
        std::filesystem::remove_all(directory_);
    }

    void CreateManager() { ASSERT_EQ(host_->CreateManager(manager_.Receive()), zel::sOk); }
    // Builds a disk whose own state and driver status both say mounted. It does not pass through
    // the factory's Make, so it never shows up in Made().
    zel::Ref<ScriptedDisk> MountedDisk(const std::string& name, char16_t letter) {
        zel::Ref<ScriptedDisk> disk(new ScriptedDisk(PathOf(name), crypto_disk_state::Mounted, broadcaster_.Get()));
        disk->SetStatus(true, letter);
        return disk;
    }
    // Turns a name below the test directory into a drive path: /tmp/x/a.cd becomes Z:\tmp\x\a.cd.
    // Each byte becomes one unit, which fits ASCII paths.
    zel::string16_t PathOf(const std::string& name) const {
        zel::string16_t path = u"Z:";
        for (char character : (directory_ / name).string()) path.push_back(character == '/' ? u'\\' : character);
        return path;
    }
    // Counts lines and not occurrences: a line that holds the text twice adds one.
    std::size_t CapturedCount(const std::string& text) const {
        const auto lines = host_->Trace().Captured();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    std::filesystem::path directory_;
    std::unique_ptr<zel::host::Host> host_;
    zel::Ref<ICryptoDiskManagerEvents> broadcaster_;
    zel::Ref<ScriptedFactory> factory_;
    zel::Ref<ICryptoDiskManager> manager_;
};

TEST_F(ManagerRelayTest, DisksMountedBeforehandAreAdoptedAndFoundByTheirLetterInEitherCase) {
    // One letter is given in upper case and one in lower case, so the queries below have to match
    // across case in both directions.
    factory_->mounted = {MountedDisk("first.cd", u'P'), MountedDisk("second.cd", u'q')};
    CreateManager();
    EXPECT_EQ(CapturedCount("CryptoDiskManagerImpl::FinalConstruct Already mounted: \""), 2u);
    std::string firstPath;
    // The captured trace is made of narrow strings, so the path is narrowed unit by unit before it
    // is compared.
    for (char16_t unit : PathOf("first.cd")) firstPath.push_back(static_cast<char>(unit));
    EXPECT_EQ(CapturedCount("Already mounted: \"" + firstPath + "\"."), 1u);

    for (char16_t letter : {u'P', u'p', u'Q', u'q'}) EXPECT_EQ(manager_->IsVolumeCryptoDisk(letter), zel::sOk);
    EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'R'), zel::sFalse);
    zel::string16_t path;
    EXPECT_EQ(manager_->GetCryptoDiskPathByVolume(u'Q', &path), zel::sOk);
    EXPECT_EQ(path, PathOf("second.cd"));
    EXPECT_EQ(manager_->IsMounted(PathOf("first.cd")), zel::sOk);
    // Made() lists what the factory built on request. An empty list shows that the queries above
    // were answered by the adopted objects themselves.
    EXPECT_TRUE(factory_->Made().empty()) << "adopted disks need no new objects";
}

// A disk whose status fails, before or after the mounted one in map order,
// neither answers for the letter nor hides the disk that holds it.
TEST_F(ManagerRelayTest, VolumeQueriesSkipADiskWhoseStatusFails) {
    struct Case {
        const char* failingName;
        std::size_t skips;  // the walks for Q stop at the mounted disk before a later one
    };
    for (const Case& entry : {Case{"a-failing.cd", 4}, Case{"z-failing.cd", 2}}) {
        SCOPED_TRACE(entry.failingName);
        // The failing disk would claim P if its status could be read, which is why the queries for
        // P further down must come back empty.
        const zel::Ref<ScriptedDisk> failing = MountedDisk(entry.failingName, u'P');
        failing->statusResult = eWrongPassword;
        factory_->mounted = {failing, MountedDisk("m-mounted.cd", u'Q')};
        // Both cases share one host and so one trace; without clearing it, the second count would
        // include the skips of the first.
        host_->Trace().ClearCaptured();
        CreateManager();

        zel::string16_t path;
        EXPECT_EQ(manager_->GetCryptoDiskPathByVolume(u'q', &path), zel::sOk);
        EXPECT_EQ(path, PathOf("m-mounted.cd"));
        EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'Q'), zel::sOk);
        // A marker value, to show that a failed lookup leaves the caller's string as it was.
        path = u"untouched";
        EXPECT_EQ(manager_->GetCryptoDiskPathByVolume(u'P', &path), zel::eNotFound);
        EXPECT_EQ(path, u"untouched");
        EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'p'), zel::sFalse);
        // Four walks ran, two for Q and two for P. A failing disk that sorts first is met by all
        // four. One that sorts last is met only by the two walks for P, because those for Q stop
        // at m-mounted.cd.
        EXPECT_EQ(CapturedCount("its status failed: "), entry.skips);
        // Released here so that the next case builds a new manager from its own list of mounted
        // disks.
        manager_.Reset();
    }
}

TEST_F(ManagerRelayTest, IsMountedDropsAnEntryThatTheDriverContradicts) {
    const zel::Ref<ScriptedDisk> disk = MountedDisk("vault.cd", u'P');
    factory_->mounted = {disk};
    CreateManager();
    // Only the driver status changes; the disk object's own state stays Mounted. That disagreement
    // is what IsMounted has to notice.
    disk->SetStatus(false);

    EXPECT_EQ(manager_->IsMounted(PathOf("vault.cd")), zel::sFalse);
    EXPECT_EQ(CapturedCount("Invalid state!"), 1u);
    // eNotMounted shows that the query above removed the entry as well as answering no.
    EXPECT_EQ(manager_->Unmount(PathOf("vault.cd")), eNotMounted);
    EXPECT_EQ(manager_->IsMounted(PathOf("vault.cd")), zel::sFalse);
    EXPECT_EQ(factory_->Made().size(), 1u) << "the next query opens a fresh object";
    // Still one: the fresh object starts out in the Created state with an unmounted status, so
    // there is nothing left to contradict.
    EXPECT_EQ(CapturedCount("Invalid state!"), 1u);
}

TEST_F(ManagerRelayTest, FailedSynchronousMountReturnsItsFailureWithTheDiskAlreadyUnregistered) {
    CreateManager();
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(manager_->IsCryptoDisk(path), zel::sOk);  // an unregistered object, made and dropped
    // The factory copies this value into a disk when it makes it, so it must be set before the
    // call that makes the object. The object made for the query above is already gone and does not
    // matter.
    factory_->mountOutcomeForNext = eWrongPassword;
    EXPECT_EQ(manager_->MountSynchronously(path, u"wrong"sv, u'M'), eWrongPassword);
    // Asked right after the mount returns, with no wait in between: the entry must be gone by the
    // time the caller sees the failure.
    EXPECT_EQ(manager_->Unmount(path), eNotMounted);
    // Takes effect only because the failed disk was dropped. Had its object been kept, it would
    // still carry eWrongPassword from when it was made.
    factory_->mountOutcomeForNext = zel::sOk;
    EXPECT_EQ(manager_->MountSynchronously(path, u"right"sv, u'M'), zel::sOk);
    EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'm'), zel::sOk);
}

TEST_F(ManagerRelayTest, SynchronousMountIsNotWokenByTheLateOutcomeOfAnEarlierOperation) {
    CreateManager();
    const zel::string16_t path = PathOf("vault.cd");
    // Runs on the disk's publisher thread, before the real outcome is reported. The first record
    // has the right path but the wrong operation, the second the right operation but the wrong
    // path, so a wait that checks only one of the two would wake too early.
    factory_->beforeMountOutcomeForNext = [&] {
        CryptoDiskOperationResult late{operation_type::Create, path, zel::sOk};
        broadcaster_->OnCryptoDiskOperationFinished(&late);
        CryptoDiskOperationResult otherDisk{operation_type::Mount, PathOf("other.cd"), zel::sOk};
        broadcaster_->OnCryptoDiskOperationFinished(&otherDisk);
    };
    factory_->mountOutcomeForNext = eWrongPassword;
    // Both early records report success, so getting eWrongPassword back shows that the call waited
    // for its own outcome.
    EXPECT_EQ(manager_->MountSynchronously(path, u"wrong"sv, u'M'), eWrongPassword);
}

TEST_F(ManagerRelayTest, OutcomesInAnotherSpellingReachTheEntry) {
    std::filesystem::create_directories(directory_ / "disks");
    CreateManager();
    const zel::string16_t path = PathOf("disks/vault.cd");
    ASSERT_EQ(manager_->Create(path, 1 << 20, u"password"sv, CryptoDiskSettings{}), zel::sOk);
    // Creating the same path again serves as the probe for the entry: eAlreadyExists means it is
    // still registered, sOk means it was dropped.
    EXPECT_EQ(manager_->Create(path, 1 << 20, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists);

    CryptoDiskOperationResult unrelated{operation_type::Create, PathOf("disks/other.cd"), zel::eAccessDenied};
    EXPECT_EQ(broadcaster_->OnCryptoDiskOperationFailed(&unrelated), zel::sOk);
    CryptoDiskOperationProgress progress{operation_type::Create, path, 50};
    EXPECT_EQ(broadcaster_->OnCryptoDiskOperationProgress(&progress), zel::sOk);
    CryptoDiskOperationResult finishedMount{operation_type::Mount, path, zel::sOk};
    EXPECT_EQ(broadcaster_->OnCryptoDiskOperationFinished(&finishedMount), zel::sOk);
    EXPECT_EQ(manager_->Create(path, 1 << 20, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists)
        << "an unrelated outcome, progress or a finished mount keeps the entry";

    // With its slashes turned forward on the next line, this spelling shares only its normal form
    // with the registered path. The test makes no directory x, so the match rests on the text of
    // the path.
    CryptoDiskOperationCancellation cancelled{operation_type::Create, PathOf("disks/./x/../vault.cd")};
    std::replace(cancelled.path.begin(), cancelled.path.end(), u'\\', u'/');
    EXPECT_EQ(broadcaster_->OnCryptoDiskOperationCancelled(&cancelled), zel::sOk);
    EXPECT_EQ(manager_->Create(path, 1 << 20, u"password"sv, CryptoDiskSettings{}), zel::sOk)
        << "the cancelled creation dropped the entry";
}

// Which outcomes drop the entry of their disk: a failed or cancelled creation,
// mount or conversion, and a finished unmount; nothing else.
TEST_F(ManagerRelayTest, OutcomesDropExactlyTheEntriesTheyLeaveUnusable) {
    enum class Kind { Finished, Failed, Cancelled };
    struct Case {
        operation_type operation;
        bool droppedWhenFinished;
        // Covers both the failed and the cancelled outcome, which are expected to act alike for
        // each operation.
        bool droppedOtherwise;
    };
    const Case cases[] = {
        {operation_type::Create, false, true},          {operation_type::Delete, false, false},
        {operation_type::Mount, false, true},           {operation_type::Unmount, true, false},
        {operation_type::Format, false, false},         {operation_type::ChangePassword, false, false},
        {operation_type::ConvertLegacyCryptoDisk, false, true},
    };
    CreateManager();
    // Each combination gets a path of its own, disk-0.cd to disk-20.cd for seven operations with
    // three outcomes, so no entry left by one can affect the next.
    int disk = 0;
    for (const Case& entry : cases) {
        for (Kind kind : {Kind::Finished, Kind::Failed, Kind::Cancelled}) {
            SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(entry.operation) << ", outcome "
                                              << static_cast<int>(kind));
            const zel::string16_t path = PathOf("disk-" + std::to_string(disk++) + ".cd");
            // A scripted disk made by Create reports nothing by itself, so the outcome sent below
            // is the only one that can drop this entry.
            ASSERT_EQ(manager_->Create(path, 1 << 20, u"password"sv, CryptoDiskSettings{}), zel::sOk);
            CryptoDiskOperationResult result{entry.operation, path, kind == Kind::Finished ? zel::sOk : zel::eAccessDenied};
            CryptoDiskOperationCancellation cancellation{entry.operation, path};
            switch (kind) {
                case Kind::Finished: EXPECT_EQ(broadcaster_->OnCryptoDiskOperationFinished(&result), zel::sOk); break;
                case Kind::Failed: EXPECT_EQ(broadcaster_->OnCryptoDiskOperationFailed(&result), zel::sOk); break;
                case Kind::Cancelled:
                    EXPECT_EQ(broadcaster_->OnCryptoDiskOperationCancelled(&cancellation), zel::sOk);
                    break;
            }
            const bool dropped = kind == Kind::Finished ? entry.droppedWhenFinished : entry.droppedOtherwise;
            // For Unmount, a finished outcome frees the path and the second Create returns sOk,
            // while a failed or cancelled one keeps the entry and gives eAlreadyExists.
            EXPECT_EQ(manager_->Create(path, 1 << 20, u"password"sv, CryptoDiskSettings{}),
                      dropped ? zel::sOk : zel::eAlreadyExists);
        }
    }
}

// The late outcome of a failed mount, or of an unmount, that arrives when the
// same disk object has been mounted again leaves the entry of that mount.
TEST_F(ManagerRelayTest, ALateOutcomeKeepsTheEntryOfADiskMountedAgain) {
    CreateManager();
    int disk = 0;
    for (const bool finishedUnmount : {false, true}) {
        SCOPED_TRACE(finishedUnmount ? "finished unmount" : "failed mount");
        const zel::string16_t path = PathOf("vault-" + std::to_string(disk++) + ".cd");
        // The real mount has completed when this returns, so the record sent by hand below arrives
        // as a leftover. Its operation and path match the entry, and only the disk's mounted state
        // speaks for keeping it.
        ASSERT_EQ(manager_->MountSynchronously(path, u"right"sv, u'M'), zel::sOk);
        CryptoDiskOperationResult late{finishedUnmount ? operation_type::Unmount : operation_type::Mount, path,
                                       finishedUnmount ? zel::sOk : eWrongPassword};
        if (finishedUnmount) {
            EXPECT_EQ(broadcaster_->OnCryptoDiskOperationFinished(&late), zel::sOk);
        } else {
            EXPECT_EQ(broadcaster_->OnCryptoDiskOperationFailed(&late), zel::sOk);
        }
        EXPECT_EQ(manager_->IsMounted(path), zel::sOk) << "the mounted disk is still registered";
        EXPECT_EQ(manager_->Create(path, 1 << 20, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists);
        // An unregistered disk would answer eNotMounted, so sOk confirms once more that the entry
        // survived.
        EXPECT_EQ(manager_->Unmount(path), zel::sOk);
    }
}

TEST_F(ManagerRelayTest, RenameRefusesAMountedDiskAndKeepsItRegistered) {
    // The file has to exist on disk, so that the refusal can be put down to the mounted state and
    // the check that it was not moved means something.
    std::ofstream(directory_ / "vault.cd") << "container";
    factory_->mounted = {MountedDisk("vault.cd", u'P')};
    CreateManager();
    EXPECT_EQ(manager_->Rename(PathOf("vault.cd"), PathOf("moved.cd")), eNotIdle);
    EXPECT_TRUE(std::filesystem::exists(directory_ / "vault.cd"));
    EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'P'), zel::sOk);
}

TEST_F(ManagerRelayTest, ReleasingTheManagerShutsDownEveryRegisteredDisk) {
    // The test keeps its own reference, so the call count can still be read once the manager is
    // gone.
    const zel::Ref<ScriptedDisk> adopted = MountedDisk("adopted.cd", u'P');
    factory_->mounted = {adopted};
    CreateManager();
    ASSERT_EQ(manager_->Create(PathOf("new.cd"), 1 << 20, u"password"sv, CryptoDiskSettings{}), zel::sOk);
    ASSERT_EQ(manager_->IsCryptoDisk(PathOf("unregistered.cd")), zel::sOk);
    manager_.Reset();
    // The factory's list keeps these disks alive after the manager. They stand in the order they
    // were made: made[0] comes from Create, made[1] from the IsCryptoDisk query.
    const auto made = factory_->Made();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(adopted->shutdownCalls.load(), 1);
    EXPECT_EQ(made[0]->shutdownCalls.load(), 1);
    EXPECT_EQ(made[1]->shutdownCalls.load(), 0) << "an unregistered object is not the manager's";
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk
