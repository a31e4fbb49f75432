// Many threads on one disk object and on several: creations racing for the
// same object, queries, settings changes and shutdowns in between. Run it
// under ThreadSanitizer (-DZEL_TSAN=ON) to see races; in every build it must
// end without a deadlock, with every object in a static state and exactly one
// outcome for every operation that started.
#include <random>
#include <thread>

#include "disk_test_support.h"
#include "frame/crypto_disk_state.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

using Access = CryptoDiskFileImplTestAccess;

class DiskStressTest : public DiskTest {};

TEST_F(DiskStressTest, ConcurrentOperationsKeepEveryObjectConsistent) {
    constexpr int threadCount = 8;
    constexpr int roundsPerThread = 120;
    // Two created disks that every thread queries and reconfigures, and two
    // objects that the threads race to create (again after a cancellation).
    std::vector<zel::Ref<CryptoDiskFileImpl>> disks = {
        CreateDisk(directory_ / "shared-0.cd", u"password"sv, SettingsWithId(1)),
        CreateDisk(directory_ / "shared-1.cd", u"password"sv, SettingsWithId(2)),
        NewDisk(),
        NewDisk(),
    };
    const std::size_t outcomesBefore = events_.Events().size();
    // Listeners may call back into the disk objects.
    events_.onOutcome = [&](const zel::string16_t& path) -> std::optional<crypto_disk_state> {
        for (auto& disk : disks) {
            zel::string16_t diskPath;
            crypto_disk_state state{};
            if (disk->GetPath(&diskPath) == zel::sOk && diskPath == path && disk->GetState(&state) == zel::sOk)
                return state;
        }
        return std::nullopt;
    };

    std::atomic<std::size_t> started{0};
    std::atomic<int> nextFile{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&, thread] {
            std::mt19937 random(static_cast<unsigned>(thread) * 7919u + 1u);
            for (int round = 0; round < roundsPerThread; ++round) {
                CryptoDiskFileImpl& disk = *disks[random() % disks.size()];
                switch (random() % 7) {
                    case 0: {
                        const auto file = directory_ / ("race-" + std::to_string(nextFile++) + ".cd");
                        if (disk.InitNew(DrivePath(file), 1 << 20, u"password"sv, SettingsWithId(3)) == zel::sOk)
                            ++started;
                        break;
                    }
                    case 1:
                        disk.Shutdown();
                        break;
                    case 2: {
                        CryptoDiskSettings settings;
                        disk.GetSettings(&settings);
                        break;
                    }
                    case 3:
                        disk.SetSettings(SettingsWithId(static_cast<unsigned char>(random() % 4 + 1),
                                                        static_cast<char16_t>(u'D' + random() % 20)));
                        break;
                    case 4: {
                        driver::CryptoDiskStatus status;
                        disk.GetStatus(&status);
                        break;
                    }
                    case 5: {
                        zel::string16_t path;
                        disk.GetPath(&path);
                        crypto_disk_state state{};
                        disk.GetState(&state);
                        break;
                    }
                    default: {
                        zel::Ref<CryptoDiskFileImpl> transient = NewDisk();
                        transient->InitExisting(DrivePath(directory_ / "shared-0.cd"));
                        CryptoDiskSettings settings;
                        transient->GetSettings(&settings);
                        transient->Shutdown();
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (auto& disk : disks) EXPECT_EQ(disk->Shutdown(), zel::sOk);

    EXPECT_GT(started.load(), 0u);
    ASSERT_TRUE(events_.WaitForOutcomes(outcomesBefore + started));
    EXPECT_EQ(events_.Events().size(), outcomesBefore + started);
    for (auto& disk : disks) {
        crypto_disk_state state{};
        ASSERT_EQ(disk->GetState(&state), zel::sOk);
        EXPECT_TRUE(IsStaticState(state)) << StateText(state);
        EXPECT_FALSE(Access::HasCurrentTask(*disk));
    }
    for (std::size_t index = 0; index < 2; ++index) {
        crypto_disk_state state{};
        ASSERT_EQ(disks[index]->GetState(&state), zel::sOk);
        EXPECT_EQ(state, crypto_disk_state::Created);
        CryptoDiskSettings settings;
        EXPECT_EQ(disks[index]->GetSettings(&settings), zel::sOk);
    }
    events_.onOutcome = nullptr;
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk::testing_support
