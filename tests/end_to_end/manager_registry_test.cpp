// Which spellings of a path reach the same disk: the manager's registry seen
// through Create, Unmount and Rename.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "encryption/crypto_disk/result_codes.h"
#include "manager_fixture.h"
#include "zel/task_launcher.h"

namespace manager_test {
namespace {

// Closed until Open(): what waits at it has been launched but not yet run.
class Gate {
public:
    // The flag is set under the lock, so a waiter cannot test it, find it closed and then miss the
    // notification. The gate never closes again, and whoever comes later passes at once.
    void Open() {
        std::scoped_lock guard(lock_);
        open_ = true;
        opened_.notify_all();
    }
    void Wait() {
        std::unique_lock guard(lock_);
        // The condition covers both a gate opened before the wait began and a wakeup without a
        // notification.
        opened_.wait(guard, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Puts the gate in front of an operation. It counts its own references from 0 and deletes itself
// with the last one, so it must be created with new and held by a Ref; the private destructor
// keeps it off the stack.
class GatedRunnable final : public zel::IRunnable {
public:
    GatedRunnable(std::shared_ptr<Gate> gate, zel::IRunnable* inner) : gate_(std::move(gate)), inner_(inner) {}
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        // The count is kept in a local because the members are gone after the delete.
        const std::uint32_t remaining = --references_;
        if (remaining == 0) delete this;
        return remaining;
    }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (iid != zel::iidObject && iid != zel::IRunnable::iid) {
            *object = nullptr;
            return zel::eInterfaceNotSupported;
        }
        *object = static_cast<zel::IRunnable*>(this);
        AddRef();
        return zel::sOk;
    }
    zel::result_t Run() override {
        // The wait happens on whichever thread runs the operation, not on the one that launched
        // it.
        gate_->Wait();
        return inner_->Run();
    }

private:
    ~GatedRunnable() = default;
    std::shared_ptr<Gate> gate_;
    zel::Ref<zel::IRunnable> inner_;
    std::atomic<std::uint32_t> references_{0};
};

// The host's task launcher with every launched operation held at a gate.
class GatedLauncher final : public zel::ITaskLauncher {
public:
    GatedLauncher(zel::Ref<zel::ITaskLauncher> real, std::shared_ptr<Gate> gate)
        : real_(std::move(real)), gate_(std::move(gate)) {}
    std::uint32_t AddRef() override { return ++references_; }
    // Does not delete at 0, unlike GatedRunnable: the launcher is a local of the test that uses
    // it, and that test has to take it out of the host before it goes out of scope.
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (iid != zel::iidObject && iid != zel::ITaskLauncher::iid) {
            *object = nullptr;
            return zel::eInterfaceNotSupported;
        }
        *object = static_cast<zel::ITaskLauncher*>(this);
        AddRef();
        return zel::sOk;
    }
    zel::result_t Launch(zel::IRunnable* runnable) override {
        // The local reference ends with this call, so the wrapper then lives by the references the
        // real launcher holds. Launching does not wait at the gate, which lets Create answer sOk
        // while its work is still held back.
        const zel::Ref<zel::IRunnable> gated(new GatedRunnable(gate_, runnable));
        return real_->Launch(gated.Get());
    }

private:
    zel::Ref<zel::ITaskLauncher> real_;
    std::shared_ptr<Gate> gate_;
    std::atomic<std::uint32_t> references_{0};
};

class ManagerRegistryTest : public ManagerTest {};

TEST_F(ManagerRegistryTest, CreateIsRefusedForEverySpellingOfARegisteredPath) {
    std::filesystem::create_directories(directory_ / "disks" / "inner");
    std::filesystem::create_directory_symlink(directory_ / "disks", directory_ / "link");
    const zel::string16_t path = PathOf("disks/a.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);

    zel::string16_t forwardSlashes = path;
    std::replace(forwardSlashes.begin(), forwardSlashes.end(), u'\\', u'/');
    // The same file by a dot, by a step into "inner" and back, by a doubled separator, by forward
    // slashes and through the link. The directory "inner" really exists, so the step back is valid
    // however the path is resolved.
    const zel::string16_t spellings[] = {
        path,
        PathOf("disks") + u"\\.\\a.cd",
        PathOf("disks") + u"\\inner\\..\\a.cd",
        PathOf("disks") + u"\\\\a.cd",
        forwardSlashes,
        PathOf("link") + u"\\a.cd",
        PathOf("link") + u"\\inner\\..\\a.cd",
    };
    for (const zel::string16_t& spelling : spellings) {
        SCOPED_TRACE(Narrow(spelling));
        EXPECT_EQ(manager_->Create(spelling, diskSize, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists);
    }
    // The two entries are "inner" and a.cd.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_ / "disks"),
                            std::filesystem::directory_iterator()),
              2) << "a refused creation must not touch the file system";
}

TEST_F(ManagerRegistryTest, FileNamesAreCaseSensitive) {
    ASSERT_EQ(CreateDisk(PathOf("vault.cd")), zel::sOk);
    // If names were compared without case, this creation would be refused as the one below is.
    // That one shows that the second name has an entry of its own.
    EXPECT_EQ(CreateDisk(PathOf("VAULT.CD")), zel::sOk);
    EXPECT_EQ(manager_->Create(PathOf("VAULT.CD"), diskSize, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists);
}

TEST_F(ManagerRegistryTest, FailedCreationLeavesThePathFreeForTheNextOne) {
    const zel::string16_t path = PathOf("later/vault.cd");
    EXPECT_EQ(CreateDisk(path), zel::ePathNotFound);
    std::filesystem::create_directory(directory_ / "later");
    // An entry left behind by the failed attempt would make this eAlreadyExists. Only the missing
    // directory stood in the way before.
    EXPECT_EQ(CreateDisk(path), zel::sOk);
    EXPECT_EQ(manager_->IsCryptoDisk(path), zel::sOk);
}

TEST_F(ManagerRegistryTest, CancelledCreationLeavesThePathFreeForTheNextOne) {
    const zel::string16_t path = PathOf("vault.cd");
    const auto gate = std::make_shared<Gate>();
    // The real launcher is fetched before the override. Fetched afterwards, it would be this very
    // object, and Launch would call itself.
    GatedLauncher launcher(GetHost().Service<zel::ITaskLauncher>(), gate);
    GetHost().OverrideService(zel::ITaskLauncher::iid, zel::Ref<zel::IObject>(&launcher));
    ASSERT_EQ(manager_->Create(path, diskSize, u"password"sv, CryptoDiskSettings{}), zel::sOk);

    // The creation waits at the gate; the deletion asks it to stop and waits
    // for it, so the gate opens once the deletion has asked.
    std::thread opener([&] {
        // Runs on a thread of its own because Delete blocks this one until the creation has ended.
        // After 30 seconds the gate opens even if the message never came, so a failure shows up as
        // a failed check and not as a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (CapturedCount("Initiating shutdown of asynchronous task.") == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The message announces the request, so a short pause gives the request time to arrive
        // before the creation is let through.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate->Open();
    });
    const zel::result_t deleting = manager_->Delete(path, u"password"sv);
    opener.join();
    // Done before the checks below, where a failed ASSERT_ leaves the test: the launcher is a
    // local, and the host must not keep a pointer to it.
    GetHost().RestoreService(zel::ITaskLauncher::iid);
    EXPECT_EQ(deleting, zel::sOk) << Hex(deleting);

    const std::optional<Outcome> created = NextOutcome(path, operation_type::Create);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->kind, Outcome::Kind::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "vault.cd"));
    EXPECT_EQ(CreateDisk(path), zel::sOk);
    EXPECT_EQ(manager_->IsCryptoDisk(path), zel::sOk);
}

TEST_F(ManagerRegistryTest, UnmountNeedsARegisteredDisk) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    // The second manager has its own registry and has not met this disk. The file exists, yet the
    // answer is the same as for a missing one, so Unmount does not open a container to find out.
    const zel::Ref<ICryptoDiskManager> other = NewManager();
    EXPECT_EQ(other->Unmount(path), eNotMounted);
    EXPECT_EQ(other->ForceUnmount(path), eNotMounted);
    EXPECT_EQ(manager_->Unmount(PathOf("missing.cd")), eNotMounted);
}

TEST_F(ManagerRegistryTest, RenameMovesAnIdleDiskAndRefusesToReplace) {
    const zel::string16_t path = PathOf("vault.cd");
    const zel::string16_t target = PathOf("taken.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    ASSERT_EQ(CreateDisk(target), zel::sOk);

    EXPECT_EQ(manager_->Rename(path, target), zel::eAlreadyExists);
    EXPECT_EQ(manager_->Create(path, diskSize, u"password"sv, CryptoDiskSettings{}), zel::eAlreadyExists)
        << "a refused rename leaves the disk registered";
    EXPECT_EQ(manager_->Rename(PathOf("missing.cd"), PathOf("new.cd")), zel::eFileNotFound);

    const zel::string16_t renamed = PathOf("renamed.cd");
    ASSERT_EQ(manager_->Rename(path, renamed), zel::sOk);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "vault.cd"));
    EXPECT_EQ(manager_->IsCryptoDisk(renamed), zel::sOk);
    // The old name has to be gone from the registry as well as from the directory. A leftover
    // entry could still answer for the disk.
    EXPECT_EQ(manager_->IsCryptoDisk(path), zel::eFileNotFound);
    CryptoDiskSettings settings;
    EXPECT_EQ(manager_->GetSettings(renamed, &settings), zel::sOk);
}

}  // namespace
}  // namespace manager_test
