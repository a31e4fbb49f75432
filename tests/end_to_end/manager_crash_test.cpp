// A process that drives a real host (the module, the warden, real files) is
// killed with SIGKILL at a random moment of its work: creation, password and
// settings changes and renames; mounts and unmounts with writes in flight;
// formatting; conversion; deletion. Afterwards the disk opens with exactly
// one of the passwords it may have, what was synced reads back, a wrong
// password is counted in a readable record, and nothing is left that the
// programs cannot open or remove. ZEL_CRASH_ROUNDS asks for more rounds than
// the CI's few.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "encryption/crypto_disk/result_codes.h"
#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/volume.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

constexpr std::u16string_view passwords[] = {u"first password", u"second password"};
constexpr std::u16string_view wrongPassword = u"no such password";

int Rounds(int inCi) {
    const char* asked = std::getenv("ZEL_CRASH_ROUNDS");
    return asked ? std::atoi(asked) : inCi;
}

std::vector<unsigned char> FileBytes(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::set<std::string> Names(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// "STEM_{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": a conversion's temporary
// container, or ".STEM_{...}.creating" while the warden still creates it.
bool IsTemporaryContainer(const std::string& name, const std::string& stem) {
    if (name.front() == '.' && name.ends_with(".creating"))
        return IsTemporaryContainer(name.substr(1, name.size() - 10), stem);
    return name.size() == stem.size() + 39 && name.rfind(stem + "_{", 0) == 0 && name.back() == '}';
}

// The mount table's lines that name `text`.
std::vector<std::string> MountsNaming(const std::string& text) {
    std::ifstream table("/proc/self/mountinfo");
    std::vector<std::string> found;
    for (std::string line; std::getline(table, line);)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// What a killed child told its parent through a pipe before the kill.
struct ChildReport {
    pid_t child = 0;
    std::vector<std::uint64_t> values;
    bool done = false;
    std::chrono::microseconds took{0};  // from the fork until done
};

constexpr std::uint64_t doneMarker = ~std::uint64_t{0};

void Tell(int pipe, std::uint64_t value) {
    if (::write(pipe, &value, sizeof value) != sizeof value) ::_exit(90);
}

class ManagerCrashTest : public ManagerTest {
protected:
    // Runs in the child until it is killed: every step waits for its outcome.
    [[noreturn]] void DriveUntilKilled(const zel::string16_t& disk, const zel::string16_t& moved) {
        StartHost();
        if (CreateDisk(disk, passwords[0]) != zel::sOk) ::_exit(2);
        for (std::size_t step = 0;; ++step) {
            const zel::string16_t& at = step % 8 < 4 ? disk : moved;
            switch (step % 4) {
            case 0:
            case 2:
                if (manager_->ChangePassword(at, passwords[step % 4 / 2], passwords[1 - step % 4 / 2]) != zel::sOk ||
                    !NextOutcome(at, operation_type::ChangePassword))
                    ::_exit(3);
                break;
            case 1: {
                CryptoDiskSettings settings;
                if (manager_->GetSettings(at, &settings) != zel::sOk) ::_exit(4);
                settings.autoActivation = !settings.autoActivation;
                if (manager_->SetSettings(at, settings) != zel::sOk) ::_exit(4);
                break;
            }
            case 3:
                if (manager_->Rename(at, step % 8 < 4 ? moved : disk) != zel::sOk) ::_exit(5);
                break;
            }
        }
    }

    // Forks a child that runs `work` with a fresh host, telling numbers
    // through the pipe it is given, and waits for ever once the work is done.
    // The child is killed `delay` after the fork, or, without a delay, once it
    // is done (so that the round measures how long the work takes).
    ChildReport RunAndKill(const std::function<void(int pipe)>& work,
                           std::optional<std::chrono::microseconds> delay) {
        ChildReport report;
        StopHost();
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return report;
        }
        const auto start = std::chrono::steady_clock::now();
        report.child = ::fork();
        if (report.child < 0) {
            ADD_FAILURE() << "no fork";
            return report;
        }
        if (report.child == 0) {
            ::close(ends[0]);
            StartHost();
            work(ends[1]);
            Tell(ends[1], doneMarker);
            for (;;) ::pause();
        }
        ::close(ends[1]);
        std::vector<std::uint64_t> values;
        auto readAll = [&](int timeoutMilliseconds) {
            pollfd ready{ends[0], POLLIN, 0};
            while (!report.done && ::poll(&ready, 1, timeoutMilliseconds) > 0) {
                std::uint64_t value = 0;
                if (::read(ends[0], &value, sizeof value) != sizeof value) break;
                if (value == doneMarker) {
                    report.done = true;
                    report.took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start);
                } else {
                    report.values.push_back(value);
                }
            }
        };
        if (delay) {
            std::this_thread::sleep_until(start + *delay);
        } else {
            readAll(120 * 1000);
        }
        ::kill(report.child, SIGKILL);
        int status = 0;
        bool reaped = zel::testing::WaitForChild(report.child, std::chrono::seconds(2), &status);
        readAll(0);
        ::close(ends[0]);
        StartHost();
        if (!reaped) {
            // A warden killed in a request to its own device cannot end until
            // the next warden, starting now, cuts that device's connection.
            GetHost().Service<encryption::driver::ICryptoDiskManager>();
            reaped = zel::testing::WaitForChild(report.child, std::chrono::seconds(20), &status);
            EXPECT_TRUE(reaped) << "the killed child still cannot end after the next warden started";
            ++stuckChildren_;
        }
        EXPECT_TRUE(!reaped || WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
        return report;
    }

    // Runs `rounds` rounds of `prepare`, a child running `work` that is killed,
    // and `check`. The first round lets the work end, to learn how long it
    // takes; the others kill it at a random moment within that time.
    void KillLoop(int rounds, const std::function<void(int round)>& prepare,
                  const std::function<void(int round, int pipe)>& work,
                  const std::function<void(int round, const ChildReport&)>& check) {
        std::mt19937 random(std::random_device{}());
        std::chrono::microseconds took{0};
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            prepare(round);
            std::optional<std::chrono::microseconds> delay;
            if (round > 0)
                delay = std::chrono::microseconds(
                    std::uniform_int_distribution<std::int64_t>(0, took.count() * 11 / 10)(random));
            const ChildReport report = RunAndKill([&](int pipe) { work(round, pipe); }, delay);
            if (round == 0) {
                ASSERT_TRUE(report.done) << "the work of the first round did not end";
                took = report.took;
            }
            check(round, report);
            if (HasFatalFailure()) return;
        }
        RecordProperty("children_freed_by_the_next_warden", stuckChildren_);
    }

    // Nothing that the killed child's warden mounted stays mounted once this
    // host's warden has started: neither below the test's directory (the
    // container's device, the volume's file system) nor below its own runtime
    // directory. Another process's warden may be cleaning up the same
    // leftovers at that moment (they share the runtime directory), and this
    // one leaves them to it: a few seconds for that to end.
    void ExpectNoMountLeftBy(pid_t child) {
        const std::string instance = "/" + std::to_string(child) + "-";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((!MountsNaming(directory_.string()).empty() || !MountsNaming(instance).empty()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(MountsNaming(directory_.string()), std::vector<std::string>{});
        EXPECT_EQ(MountsNaming(instance), std::vector<std::string>{});
    }

    zel::Ref<encryption::driver::IVolume> OpenVolume(char16_t letter) {
        zel::Ref<encryption::driver::IVolumeDirectory> volumes;
        zel::Ref<encryption::driver::IVolume> volume;
        const auto driver = GetHost().Service<encryption::driver::ICryptoDiskManager>();
        if (driver && zel::Succeeded(driver.QueryInto(volumes))) volumes->OpenVolume(letter, volume.Receive());
        return volume;
    }

    // Deletes the disk with its password and waits for the outcome.
    void DeleteDisk(const zel::string16_t& path, std::u16string_view password) {
        ASSERT_EQ(manager_->Delete(path, password), zel::sOk);
        const std::optional<Outcome> deleted = NextOutcome(path, operation_type::Delete);
        ASSERT_TRUE(deleted);
        EXPECT_EQ(deleted->result, zel::sOk) << Hex(deleted->result);
    }

    int stuckChildren_ = 0;  // freed by the next warden

    zel::result_t MountAndUnmount(const zel::string16_t& path, std::u16string_view password) {
        const zel::result_t mounted = manager_->MountSynchronously(path, password, u'K');
        if (mounted != zel::sOk) return mounted;
        EXPECT_EQ(manager_->Unmount(path), zel::sOk);
        const std::optional<Outcome> unmounted = NextOutcome(path, operation_type::Unmount);
        EXPECT_TRUE(unmounted && unmounted->kind == Outcome::Kind::Finished);
        return mounted;
    }
};

TEST_F(ManagerCrashTest, AKilledProcessLeavesADiskThatOpensWithOneOfItsPasswords) {
    const int rounds = Rounds(8);
    std::mt19937 random(std::random_device{}());
    const auto diskFile = directory_ / "vault.cd";
    const auto movedFile = directory_ / "moved.cd";
    const zel::string16_t disk = DrivePath(diskFile);
    const zel::string16_t moved = DrivePath(movedFile);
    int disksFound = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StopHost();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) DriveUntilKilled(disk, moved);
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 400000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
        StartHost();

        const bool atDisk = std::filesystem::exists(diskFile);
        const bool atMoved = std::filesystem::exists(movedFile);
        ASSERT_FALSE(atDisk && atMoved) << "one disk under two names";
        for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "state" || name == "vault.cd" || name == "moved.cd" || name == ".vault.cd.creating")
                << name << " is left";
        }
        if (!atDisk && !atMoved) continue;  // killed while it was being created
        ++disksFound;
        const zel::string16_t& at = atDisk ? disk : moved;
        EXPECT_EQ(manager_->IsCryptoDisk(at), zel::sOk);
        int opened = 0;
        std::u16string_view right;
        for (const std::u16string_view password : passwords) {
            const zel::result_t result = MountAndUnmount(at, password);
            if (result == zel::sOk) {
                ++opened;
                right = password;
            } else {
                EXPECT_EQ(result, eWrongPassword) << Hex(result);
            }
        }
        ASSERT_EQ(opened, 1) << "opens with exactly one of its passwords";
        EXPECT_EQ(MountAndUnmount(at, wrongPassword), eWrongPassword);
        ASSERT_EQ(manager_->Delete(at, right), zel::sOk);
        const std::optional<Outcome> deleted = NextOutcome(at, operation_type::Delete);
        ASSERT_TRUE(deleted);
        EXPECT_EQ(deleted->result, zel::sOk) << Hex(deleted->result);
        EXPECT_FALSE(std::filesystem::exists(atDisk ? diskFile : movedFile));
    }
    // Creation takes a small part of the time a kill may strike in.
    EXPECT_GT(disksFound, 0);
}

// Writes go to a mounted volume, every other one synced, and the volume is
// unmounted and mounted again every 32 of them; the kill strikes anywhere in
// that. What the child had synced reads back after the next mount.
TEST_F(ManagerCrashTest, AKilledMountWithWritesInFlightKeepsWhatWasSynced) {
    constexpr std::uint64_t slot = 4096;
    constexpr std::uint64_t records = diskSize / 2 / slot;
    const zel::string16_t disk = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(disk, passwords[0]), zel::sOk);
    auto record = [](int round, std::uint64_t index) {
        return std::vector<std::uint64_t>(slot / 8, static_cast<std::uint64_t>(round) << 32 | index);
    };
    KillLoop(
        Rounds(20), [](int) {},
        [&](int round, int pipe) {
            for (std::uint64_t index = 0; index < records;) {
                if (manager_->MountSynchronously(disk, passwords[0], u'W') != zel::sOk) ::_exit(2);
                {
                    const auto volume = OpenVolume(u'W');
                    if (!volume) ::_exit(3);
                    for (const std::uint64_t end = index + 32; index < end; ++index) {
                        const auto words = record(round, index);
                        const auto* first = reinterpret_cast<const unsigned char*>(words.data());
                        const zel::ConstByteRange bytes(first, first + slot);
                        if (volume->Write(index * slot, bytes) != zel::sOk) ::_exit(4);
                        if (index % 2 == 1) continue;  // left in flight
                        if (volume->Flush() != zel::sOk) ::_exit(5);
                        Tell(pipe, index);
                    }
                }
                if (manager_->Unmount(disk) != zel::sOk) ::_exit(6);
                const std::optional<Outcome> unmounted = NextOutcome(disk, operation_type::Unmount);
                if (!unmounted || unmounted->result != zel::sOk) ::_exit(7);
                Tell(pipe, index - 1);  // the unmount wrote everything back
            }
        },
        [&](int round, const ChildReport& report) {
            EXPECT_EQ(Names(directory_), (std::set<std::string>{"state", "vault.cd"}));
            EXPECT_EQ(MountAndUnmount(disk, wrongPassword), eWrongPassword);
            ExpectNoMountLeftBy(report.child);
            ASSERT_EQ(manager_->MountSynchronously(disk, passwords[0], u'W'), zel::sOk);
            {
                const auto volume = OpenVolume(u'W');
                ASSERT_TRUE(volume);
                std::uint64_t synced = 0;
                for (const std::uint64_t index : report.values) synced = std::max(synced, index + 1);
                for (std::uint64_t index = 0; index < synced; ++index) {
                    if (index % 2 == 1 && index + 1 != synced && index % 32 != 31) continue;
                    std::vector<std::uint64_t> words(slot / 8);
                    ASSERT_EQ(volume->Read(index * slot, reinterpret_cast<unsigned char*>(words.data()), slot),
                              zel::sOk);
                    ASSERT_EQ(words, record(round, index)) << "record " << index << " of " << synced << " synced";
                }
            }
            EXPECT_EQ(manager_->Unmount(disk), zel::sOk);
            const std::optional<Outcome> unmounted = NextOutcome(disk, operation_type::Unmount);
            EXPECT_TRUE(unmounted && unmounted->result == zel::sOk);
            ExpectNoMountLeftBy(report.child);
        });
}

// Formatting runs mkntfs on the volume's device and then mounts the new file
// system; the kill strikes anywhere in that, and the next host's warden
// takes down what the killed one had mounted.
TEST_F(ManagerCrashTest, AKilledFormatLeavesADiskThatMountsAgain) {
    const ScopedEnvironment media("CRYPTODISK_MEDIA_DIR", (directory_ / "media").string());
    const zel::string16_t disk = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(disk, passwords[0], 16 << 20), zel::sOk);
    bool formats = true;
    KillLoop(
        Rounds(12), [](int) {},
        [&](int, int pipe) {
            if (manager_->MountSynchronously(disk, passwords[0], u'F') != zel::sOk) ::_exit(2);
            if (manager_->Format(disk) != zel::sOk) ::_exit(3);
            const std::optional<Outcome> formatted = NextOutcome(disk, operation_type::Format);
            Tell(pipe, formatted && formatted->result == zel::sOk);
        },
        [&](int round, const ChildReport& report) {
            if (round == 0) formats = !report.values.empty() && report.values[0] == 1;
            EXPECT_EQ(Names(directory_), (std::set<std::string>{"media", "state", "vault.cd"}));
            EXPECT_EQ(MountAndUnmount(disk, wrongPassword), eWrongPassword);
            ExpectNoMountLeftBy(report.child);
            EXPECT_EQ(MountAndUnmount(disk, passwords[0]), zel::sOk);
            ExpectNoMountLeftBy(report.child);
        });
    if (!formats) GTEST_SKIP() << "formatting needs FUSE and mkntfs, which this machine does not offer";
}

// The kill strikes anywhere in the copy and in the exchange of the files:
// the disk path holds the older disk, intact, or the converted disk, never
// nothing, and the next conversion removes what a killed one left.
TEST_F(ManagerCrashTest, AKilledConversionLeavesTheOlderDiskOrTheConvertedOne) {
    constexpr std::uint64_t size = 8 << 20;
    const auto file = directory_ / "old.img";
    const zel::string16_t disk = PathOf("old.img");
    const std::string password = "older password";
    const zel::string16_t password16(password.begin(), password.end());
    std::vector<unsigned char> older;
    int killedInTime = 0;
    KillLoop(
        Rounds(12),
        [&](int) {
            WriteLegacyDisk(file, password, size);
            older = FileBytes(file);
        },
        [&](int, int) {
            if (manager_->ConvertLegacyCryptoDisk(disk, password16) != zel::sOk) ::_exit(2);
            const std::optional<Outcome> converted = NextOutcome(disk, operation_type::ConvertLegacyCryptoDisk);
            if (!converted || converted->result != zel::sOk) ::_exit(3);
        },
        [&](int, const ChildReport&) {
            ASSERT_TRUE(std::filesystem::exists(file)) << "the disk path holds nothing";
            for (const std::string& name : Names(directory_))
                EXPECT_TRUE(name == "state" || name == "old.img" || IsTemporaryContainer(name, "old")) << name;
            if (manager_->IsLegacyCryptoDisk(disk, password16) == zel::sOk) {
                ++killedInTime;
                EXPECT_EQ(FileBytes(file), older) << "the older disk changed";
                EXPECT_EQ(manager_->IsLegacyCryptoDisk(disk, wrongPassword), eWrongPassword);
                ASSERT_EQ(manager_->ConvertLegacyCryptoDisk(disk, password16), zel::sOk);
                const std::optional<Outcome> converted = NextOutcome(disk, operation_type::ConvertLegacyCryptoDisk);
                ASSERT_TRUE(converted);
                ASSERT_EQ(converted->result, zel::sOk) << Hex(converted->result);
            }
            EXPECT_EQ(Names(directory_), (std::set<std::string>{"state", "old.img"}));
            EXPECT_EQ(manager_->IsCryptoDisk(disk), zel::sOk);
            EXPECT_EQ(MountAndUnmount(disk, wrongPassword), eWrongPassword);
            ASSERT_EQ(manager_->MountSynchronously(disk, password16, u'C'), zel::sOk);
            {
                const auto volume = OpenVolume(u'C');
                ASSERT_TRUE(volume);
                std::vector<std::uint64_t> words(size / 8);
                ASSERT_EQ(volume->Read(0, reinterpret_cast<unsigned char*>(words.data()), size), zel::sOk);
                for (std::uint64_t index = 0; index < words.size(); ++index)
                    ASSERT_EQ(words[index], index * 8) << "the converted disk's contents at " << index * 8;
            }
            EXPECT_EQ(manager_->Unmount(disk), zel::sOk);
            EXPECT_TRUE(NextOutcome(disk, operation_type::Unmount));
            DeleteDisk(disk, password16);
        });
    RecordProperty("rounds killed before the exchange", killedInTime);
}

// Crypto disks and older-format disks in turn: after the kill the file is
// there and opens with its password, or it is gone.
TEST_F(ManagerCrashTest, AKilledDeletionLeavesTheDiskOpenableOrGone) {
    const auto file = directory_ / "vault.cd";
    const zel::string16_t disk = PathOf("vault.cd");
    const zel::string16_t password(passwords[0]);
    KillLoop(
        Rounds(16),
        [&](int round) {
            if (round % 2 == 0) {
                ASSERT_EQ(CreateDisk(disk, password), zel::sOk);
            } else {
                WriteLegacyDisk(file, std::string(password.begin(), password.end()));
            }
        },
        [&](int, int) {
            if (manager_->Delete(disk, password) != zel::sOk) ::_exit(2);
            const std::optional<Outcome> deleted = NextOutcome(disk, operation_type::Delete);
            if (!deleted || deleted->result != zel::sOk) ::_exit(3);
        },
        [&](int round, const ChildReport&) {
            const std::set<std::string> names = Names(directory_);
            const std::set<std::string> gone{"state"};
            const std::set<std::string> kept{"state", "vault.cd"};
            EXPECT_TRUE(names == gone || names == kept) << names.size() << " names";
            if (!std::filesystem::exists(file)) return;
            if (round % 2 == 0) {
                EXPECT_EQ(MountAndUnmount(disk, wrongPassword), eWrongPassword);
                EXPECT_EQ(MountAndUnmount(disk, password), zel::sOk);
            } else {
                EXPECT_EQ(manager_->IsLegacyCryptoDisk(disk, wrongPassword), eWrongPassword);
                EXPECT_EQ(manager_->IsLegacyCryptoDisk(disk, password), zel::sOk);
            }
            DeleteDisk(disk, password);
            EXPECT_FALSE(std::filesystem::exists(file));
        });
}

}  // namespace
}  // namespace manager_test
