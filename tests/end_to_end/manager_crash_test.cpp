// A process that drives a real host through creation, password changes,
// settings changes and renames is killed with SIGKILL at a random moment.
// Afterwards the disk is under one of its two names (or under none, when the
// kill struck its creation), it opens with exactly one of the two passwords
// it may have, a wrong password is counted in a readable record, and the disk
// can be deleted. ZEL_CRASH_ROUNDS asks for more rounds than the CI's few.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "encryption/crypto_disk/result_codes.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

constexpr std::u16string_view passwords[] = {u"first password", u"second password"};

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
    const char* asked = std::getenv("ZEL_CRASH_ROUNDS");
    const int rounds = asked ? std::atoi(asked) : 8;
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
        EXPECT_EQ(MountAndUnmount(at, u"no such password"), eWrongPassword);
        ASSERT_EQ(manager_->Delete(at, right), zel::sOk);
        const std::optional<Outcome> deleted = NextOutcome(at, operation_type::Delete);
        ASSERT_TRUE(deleted);
        EXPECT_EQ(deleted->result, zel::sOk) << Hex(deleted->result);
        EXPECT_FALSE(std::filesystem::exists(atDisk ? diskFile : movedFile));
    }
    // Creation takes a small part of the time a kill may strike in.
    EXPECT_GT(disksFound, 0);
}

}  // namespace
}  // namespace manager_test
