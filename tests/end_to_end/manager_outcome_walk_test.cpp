// Every public operation of the manager, in every state a disk can rest in
// (no file, a file that is no disk, a disk, a mounted disk, an older-format
// disk), with the right and a wrong password: an operation that answers 0 for
// work it started publishes exactly one outcome, and any other answer none.
// Each case has a host of its own, whose end waits for every operation it ran,
// so an outcome that comes late is counted too.
#include <fstream>
#include <functional>

#include "manager_fixture.h"

namespace manager_test {
namespace {

// The right password is the one Prepare creates every kind of disk with, so the rows that use the
// wrong one fail on the password and on nothing else when the state would allow the work.
constexpr std::u16string_view rightPassword = u"password";
constexpr std::u16string_view wrongPassword = u"wrong";
constexpr std::u16string_view newPassword = u"new";
// Prepare mounts at W, while the mount rows of the table ask for V. A second mount of a mounted
// disk is therefore not answered on account of its letter, and the two volume queries, which ask
// for W, find something only in the mounted state.
constexpr char16_t letter = u'W';

enum class Resting { NoFile, PlainFile, Disk, MountedDisk, OlderFormatDisk };

const char* Name(Resting state) {
    switch (state) {
    case Resting::NoFile: return "no file";
    case Resting::PlainFile: return "a file that is no disk";
    case Resting::Disk: return "a disk";
    case Resting::MountedDisk: return "a mounted disk";
    case Resting::OlderFormatDisk: return "an older-format disk";
    }
    // Reached only by a value outside the enumeration. With no default label, a compiler can warn
    // when a new state has no case.
    return "?";
}

enum class Answer {
    Query,         // publishes nothing
    Starts,        // 0: started, one outcome; anything else: none
    // A nonzero answer can mean a refusal before the start, with no outcome, or work that started
    // and failed, with one. Only the upper bound can be checked for it.
    WaitsForItself  // answers the outcome of what it started: at most one, one for 0
};

// One row of the walk. The kind of answer picks the rule that CheckOutcomes applies, and the name
// serves both for the failure trace and for the exception in HasNothingToDo.
struct Call {
    const char* name;
    Answer answer;
    // Takes the manager as an argument because each round starts a host anew; a manager captured
    // in this static table would belong to no round. Rename is the one row that uses the second
    // path.
    std::function<zel::result_t(ICryptoDiskManager&, const zel::string16_t& path, const zel::string16_t& other)> run;
};

// Each of the 23 rows runs in each of the 5 states, so a walk has 115 rounds. The order of the
// rows does not matter, as no round sees the file of another. The texts "unmount" and "force
// unmount" are matched by HasNothingToDo and must change together with it.
const Call calls[] = {
    {"create", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.Create(path, 1 << 20, rightPassword, {}); }},
    {"delete", Answer::Starts, [](auto& manager, auto& path, auto&) { return manager.Delete(path, rightPassword); }},
    {"delete with a wrong password", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.Delete(path, wrongPassword); }},
    {"mount", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.Mount(path, rightPassword, u'V'); }},
    {"mount with a wrong password", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.Mount(path, wrongPassword, u'V'); }},
    {"mount synchronously", Answer::WaitsForItself,
     [](auto& manager, auto& path, auto&) { return manager.MountSynchronously(path, rightPassword, u'V'); }},
    {"mount synchronously with a wrong password", Answer::WaitsForItself,
     [](auto& manager, auto& path, auto&) { return manager.MountSynchronously(path, wrongPassword, u'V'); }},
    {"unmount", Answer::Starts, [](auto& manager, auto& path, auto&) { return manager.Unmount(path); }},
    {"force unmount", Answer::Starts, [](auto& manager, auto& path, auto&) { return manager.ForceUnmount(path); }},
    {"format", Answer::Starts, [](auto& manager, auto& path, auto&) { return manager.Format(path); }},
    {"cancel formatting", Answer::Query,
     [](auto& manager, auto& path, auto&) { return manager.CancelFormating(path); }},
    {"change password", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.ChangePassword(path, rightPassword, newPassword); }},
    {"change password with a wrong password", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.ChangePassword(path, wrongPassword, newPassword); }},
    {"convert", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.ConvertLegacyCryptoDisk(path, rightPassword); }},
    {"convert with a wrong password", Answer::Starts,
     [](auto& manager, auto& path, auto&) { return manager.ConvertLegacyCryptoDisk(path, wrongPassword); }},
    {"get settings", Answer::Query,
     [](auto& manager, auto& path, auto&) {
         CryptoDiskSettings settings;
         return manager.GetSettings(path, &settings);
     }},
    {"set settings", Answer::Query,
     [](auto& manager, auto& path, auto&) {
         CryptoDiskSettings settings;
         settings.autoActivation = true;
         return manager.SetSettings(path, settings);
     }},
    {"rename", Answer::Query, [](auto& manager, auto& path, auto& other) { return manager.Rename(path, other); }},
    {"is crypto disk", Answer::Query, [](auto& manager, auto& path, auto&) { return manager.IsCryptoDisk(path); }},
    {"is mounted", Answer::Query, [](auto& manager, auto& path, auto&) { return manager.IsMounted(path); }},
    {"is older format", Answer::Query,
     [](auto& manager, auto& path, auto&) { return manager.IsLegacyCryptoDisk(path, rightPassword); }},
    {"is volume crypto disk", Answer::Query,
     [](auto& manager, auto&, auto&) { return manager.IsVolumeCryptoDisk(letter); }},
    {"path by volume", Answer::Query,
     [](auto& manager, auto&, auto&) {
         zel::string16_t path;
         return manager.GetCryptoDiskPathByVolume(letter, &path);
     }},
};

class ManagerOutcomeWalkTest : public ManagerTest {
protected:
    // Puts the disk at `path` into `state` and waits for what that published.
    void Prepare(Resting state, const std::filesystem::path& file) {
        // The manager takes its path as a UTF-16 string, while the states without a manager call
        // need the file itself, so both forms are kept.
        const zel::string16_t path = DrivePath(file);
        switch (state) {
        case Resting::NoFile: return;
        case Resting::PlainFile: std::ofstream(file) << "not a disk"; return;
        // The older format gets the same password, narrowed to bytes, so that the right-password
        // rows of the table fit this state too.
        case Resting::OlderFormatDisk: WriteLegacyDisk(file, Narrow(zel::string16_t(rightPassword))); return;
        case Resting::Disk:
        case Resting::MountedDisk: break;
        }
        ASSERT_EQ(CreateDisk(path, rightPassword), zel::sOk);
        if (state == Resting::Disk) return;
        ASSERT_EQ(manager_->Mount(path, rightPassword, letter), zel::sOk);
        // The mount has only been started when Mount answers. Its outcome must arrive before
        // Prepare returns, or the caller would count it as an outcome of the operation under test.
        const std::optional<Outcome> mounted = NextOutcome(path, operation_type::Mount);
        ASSERT_TRUE(mounted && mounted->kind == Outcome::Kind::Finished);
    }

    // Expects only the outcomes published after the preparation. The answer and every outcome go
    // into one text that is attached to each expectation, so a failing round shows all it saw.
    static void CheckOutcomes(Resting state, const Call& call, zel::result_t answer,
                              const std::vector<Outcome>& outcomes) {
        std::string described = "answer " + Hex(answer) + ", outcomes:";
        for (const Outcome& outcome : outcomes)
            described += " " + std::to_string(static_cast<int>(outcome.operation)) + "=" + Hex(outcome.result);
        switch (call.answer) {
        case Answer::Query: EXPECT_TRUE(outcomes.empty()) << described; return;
        case Answer::Starts:
            // Tested before the general rule, which would demand one outcome for the answer 0 and
            // so fail an unmount that rightly had nothing to do.
            if (HasNothingToDo(state, call)) {
                EXPECT_EQ(answer, zel::sOk) << described;
                EXPECT_TRUE(outcomes.empty()) << described;
                return;
            }
            // Only sOk counts as started: with sOk one outcome must be there, and with a refusal
            // such as eFileNotFound, or with sFalse, there must be none.
            EXPECT_EQ(outcomes.size(), answer == zel::sOk ? 1u : 0u) << described;
            return;
        case Answer::WaitsForItself:
            EXPECT_LE(outcomes.size(), 1u) << described;
            // Together with the bound above this makes it exactly one outcome for 0. For a
            // failure, none and one both pass, but two do not.
            if (answer == zel::sOk) {
                EXPECT_EQ(outcomes.size(), 1u) << described;
            }
            return;
        }
    }

    // An unmount of a disk that is not mounted answers 0 and starts nothing.
    static bool HasNothingToDo(Resting state, const Call& call) {
        // Made a std::string so that == compares the text and not two pointers. A mounted disk is
        // left out on purpose: there the same calls have work to start, and the general rule
        // holds.
        const std::string name = call.name;
        return state == Resting::Disk && (name == "unmount" || name == "force unmount");
    }
};

TEST_F(ManagerOutcomeWalkTest, AStartedOperationEndsWithOneOutcomeAndNoOtherAnswerPublishesAny) {
    // The rounds start and stop a host of their own, so the one in place when the test begins is
    // ended first.
    StopHost();
    std::size_t started = 0;
    int round = 0;
    for (const Resting state :
         {Resting::NoFile, Resting::PlainFile, Resting::Disk, Resting::MountedDisk, Resting::OlderFormatDisk}) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(call.name) + " on " + Name(state));
            // The counter is raised here and reused for the rename target, so the first round
            // works on disk1.cd and renamed1.cd. Fresh names keep a disk left by one round from
            // changing the state of the next.
            const auto file = directory_ / ("disk" + std::to_string(++round) + ".cd");
            const zel::string16_t path = DrivePath(file);
            StartHost();
            Prepare(state, file);
            // A failed ASSERT_ inside Prepare returns from Prepare alone. Without this check the
            // round would go on with a state that was never reached.
            if (HasFatalFailure()) return;
            // Taken after the preparation and before the call. For a mounted disk the outcomes of
            // its creation and its mount are already in the list by now and must not be charged to
            // the operation.
            const std::size_t before = events_.Outcomes().size();
            const zel::result_t answer = call.run(*manager_, path, PathOf("renamed" + std::to_string(round) + ".cd"));
            StopHost();
            const std::vector<Outcome> all = events_.Outcomes();
            // Keeps what came after the preparation: with 2 outcomes before and 3 in all, the one
            // at index 2 remains. The list must be read after StopHost, since an operation still
            // running would look like one that published nothing.
            const std::vector<Outcome> outcomes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
            CheckOutcomes(state, call, answer, outcomes);
            // Counts rounds that published something, not outcomes.
            if (!outcomes.empty()) ++started;
        }
    }
    // The walk reached work that started, not only refusals.
    EXPECT_GE(started, 8u);
}

}  // namespace
}  // namespace manager_test
