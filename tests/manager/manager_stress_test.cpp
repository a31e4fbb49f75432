// Many threads drive mixed operations on many disks through one manager.
// Meant for a ThreadSanitizer build too: no race, no deadlock, and every
// operation that started reports exactly one outcome.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "host/host.h"
#include "host/testing/test_password_cost.h"
#include "zel/event_subscription.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

using namespace std::literals;

// The size of the arrays that are indexed by the numeric value of operation_type.
constexpr std::size_t operationKinds = 7;

// Tallies outcomes by operation, with failed, finished and cancelled ones counted alike, since the
// test asks only whether each operation reported once. The reference count is a dummy because the
// fixture owns the object, so it must be unsubscribed before it is destroyed.
class OutcomeCounter final : public ICryptoDiskManagerEvents {
public:
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    zel::result_t QueryInterface(zel::iid_t, void**) override { return zel::eNotImplemented; }
    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) override {
        return Count(record->operation);
    }
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) override {
        return Count(record->operation);
    }
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) override {
        return Count(record->operation);
    }
    // Progress is no outcome and must not be counted, or an operation would seem to report more
    // than once.
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress*) override { return zel::sOk; }

    std::array<std::size_t, operationKinds> Counts() const {
        std::scoped_lock guard(lock_);
        return counts_;
    }
    // Waits until the outcomes of every kind that `exact` marks reach `expected`.
    bool WaitForAll(const std::array<std::size_t, operationKinds>& expected,
                    const std::array<bool, operationKinds>& exact) {
        std::unique_lock guard(lock_);
        // Gives up after two minutes and returns false, so a lost outcome fails the test and does
        // not hang it. The comparison is "at least": surplus outcomes end the wait too and are
        // caught by the exact comparison afterwards.
        return arrived_.wait_for(guard, 2min, [&] {
            for (std::size_t operation = 0; operation < operationKinds; ++operation)
                if (exact[operation] && counts_[operation] < expected[operation]) return false;
            return true;
        });
    }

private:
    zel::result_t Count(operation_type operation) {
        std::scoped_lock guard(lock_);
        // The checked access throws for an operation outside the seven kinds and never writes past
        // the array.
        ++counts_.at(static_cast<std::size_t>(operation));
        arrived_.notify_all();
        return zel::sOk;
    }

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::array<std::size_t, operationKinds> counts_{};
};

// Puts Z: in front and turns slashes round, so /tmp/a.cd becomes Z:\tmp\a.cd.
zel::string16_t DrivePath(const std::filesystem::path& path) {
    zel::string16_t result = u"Z:";
    for (char character : path.string()) result.push_back(character == '/' ? u'\\' : static_cast<char16_t>(character));
    return result;
}

class ManagerStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() / ("zel-manager-stress-" + std::to_string(getpid()));
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_ / "state");
        zel::host::HostOptions options;
        options.modulePath = ZEL_TEST_MODULE_PATH;
        options.stateDirectory = directory_ / "state";
        zel::host::testing::UseTestPasswordCost(options);
        host_ = std::make_unique<zel::host::Host>(options);
        // Subscribed before any manager exists, so no outcome can be reported ahead of the
        // counter.
        ASSERT_EQ(host_->Service<zel::IEventSubscription>()->Subscribe(&counter_, ICryptoDiskManagerEvents::iid),
                  zel::sOk);
    }
    void TearDown() override {
        // The test body resets host_ itself when it runs to its end, so the host may already be
        // gone here.
        if (host_) host_->Service<zel::IEventSubscription>()->Unsubscribe(&counter_);
        host_.reset();
        std::filesystem::remove_all(directory_);
    }

    std::filesystem::path directory_;
    // Declared before the host, so that it is destroyed after it.
    OutcomeCounter counter_;
    std::unique_ptr<zel::host::Host> host_;
};

TEST_F(ManagerStressTest, MixedOperationsOnManyDisksReportEveryOutcomeOnce) {
    // Eight threads with 150 steps each make 1200 steps over twelve disks, about a hundred per
    // disk, so that operations on the same disk often overlap.
    constexpr int threadCount = 8;
    constexpr int iterations = 150;
    constexpr int diskCount = 12;
    zel::Ref<ICryptoDiskManager> manager;
    ASSERT_EQ(host_->CreateManager(manager.Receive()), zel::sOk);
    std::vector<zel::string16_t> paths;
    for (int index = 0; index < diskCount; ++index)
        paths.push_back(DrivePath(directory_ / ("disk-" + std::to_string(index) + ".cd")));

    std::array<std::atomic<std::size_t>, operationKinds> started{};
    const auto countStarted = [&](zel::result_t result, operation_type operation) {
        // Any result other than sOk is taken as nothing started. Refusals are normal here, as the
        // threads constantly get in each other's way.
        if (result == zel::sOk) ++started[static_cast<std::size_t>(operation)];
    };
    std::atomic<int> failures{0};
    const auto work = [&](int seed) {
        // Each thread repeats its own choices in every run; only the way the threads interleave
        // differs.
        std::mt19937 random(seed);
        for (int iteration = 0; iteration < iterations; ++iteration) {
            const zel::string16_t& path = paths[random() % paths.size()];
            // Four letters, K to N, are shared by twelve disks, so mounts compete for letters as
            // well as for disks.
            const char16_t letter = static_cast<char16_t>(u'K' + random() % 4);
            CryptoDiskSettings settings;
            zel::string16_t found;
            std::uint64_t overhead = 0;
            switch (random() % 11) {
                case 0: countStarted(manager->Create(path, 1 << 20, u"password"sv, settings), operation_type::Create); break;
                case 1: countStarted(manager->Mount(path, u"password"sv, letter), operation_type::Mount); break;
                case 2: countStarted(manager->Unmount(path), operation_type::Unmount); break;
                case 3: countStarted(manager->Delete(path, u"password"sv), operation_type::Delete); break;
                case 4:
                    // The old and the new password are the same, so the other threads' password
                    // stays right whether or not this has run.
                    countStarted(manager->ChangePassword(path, u"password"sv, u"password"sv),
                                 operation_type::ChangePassword);
                    break;
                case 5:
                    if (manager->GetSettings(path, &settings) == zel::sOk) manager->SetSettings(path, settings);
                    break;
                case 6: manager->IsCryptoDisk(path); break;
                case 7: manager->IsMounted(path); break;
                case 8:
                    manager->IsVolumeCryptoDisk(letter);
                    manager->GetCryptoDiskPathByVolume(letter, &found);
                    break;
                case 9: manager->Rename(path, paths[random() % paths.size()]); break;
                default:
                    // The only call whose failure counts against the test: it needs no disk, so
                    // whatever the other threads do is no excuse. The path length merely serves as
                    // a varying size.
                    if (manager->GetSizeOverhead(path.size(), &overhead) != zel::sOk) ++failures;
                    break;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) threads.emplace_back(work, index + 1);
    for (std::thread& thread : threads) thread.join();
    // Let go while operations may still be running, so the release of a busy manager is tested
    // too. The threads had to be joined first because they use it through a captured reference.
    manager.Reset();

    // A success of Create, Mount or ChangePassword always started an
    // operation. Unmount and Delete also succeed at once without one: an
    // unmount of a disk that is not mounted, a deletion of a deleted disk or
    // one that cancelled the disk's creation (whose own outcome says so).
    std::array<std::size_t, operationKinds> expected{};
    std::array<bool, operationKinds> exact{};
    for (std::size_t operation = 0; operation < operationKinds; ++operation) {
        // The threads are joined, so these counters are final. Nothing here starts Format or
        // ConvertLegacyCryptoDisk, so their expected count is zero and an outcome of either kind
        // fails the test.
        expected[operation] = started[operation];
        exact[operation] = operation != static_cast<std::size_t>(operation_type::Unmount) &&
                           operation != static_cast<std::size_t>(operation_type::Delete);
    }
    // Keeps the test from passing on empty counts if no creation ever started.
    EXPECT_GT(expected[static_cast<std::size_t>(operation_type::Create)], 0u);
    // Waits while the host is still up and the counter still subscribed; an outcome that came
    // after the unsubscribing below would not be counted.
    const bool allArrived = counter_.WaitForAll(expected, exact);
    // The host waits for every runner, so no outcome can still be on its way.
    host_->Service<zel::IEventSubscription>()->Unsubscribe(&counter_);
    host_.reset();
    const auto counts = counter_.Counts();
    // One entry per operation kind as number:started/outcomes. For instance, " 2:40/39" says that
    // kind 2 started 40 times and reported 39 outcomes.
    std::string tally;
    for (std::size_t operation = 0; operation < operationKinds; ++operation)
        tally += " " + std::to_string(operation) + ":" + std::to_string(expected[operation]) + "/" +
                 std::to_string(counts[operation]);
    EXPECT_TRUE(allArrived) << "an operation that started never reported its outcome (started/outcomes:" << tally
                            << ")";
    for (std::size_t operation = 0; operation < operationKinds; ++operation) {
        SCOPED_TRACE(tally);
        if (exact[operation]) {
            // Equality also catches an operation that reported twice, which the wait above lets
            // through.
            EXPECT_EQ(counts[operation], expected[operation]) << "operation " << operation;
        } else {
            // Only an upper limit holds here, because successes without an operation raise the
            // expected count but bring no outcome.
            EXPECT_LE(counts[operation], expected[operation]) << "operation " << operation;
        }
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk
