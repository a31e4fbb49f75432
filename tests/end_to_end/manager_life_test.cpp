// Whole lives of disks through the manager: mounting, password changes,
// renaming, conversion of older-format disks, deletion, and managers that
// meet disks mounted by others.
//
// Steps that the disk object does not offer yet answer 0x80000043; a test
// that reaches one stops there as skipped and names what is missing.
#include <filesystem>

#include "encryption/crypto_disk/result_codes.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

// GTEST_SKIP returns from the enclosing function, so this belongs in a test body and not in the
// helpers below, which return a result. They pass eNotImplemented on, whether it came from the
// start or from the outcome, and the test then skips. The do/while makes the macro a single
// statement.
#define SKIP_UNLESS_BUILT(result, what)                                          \
    do {                                                                         \
        if ((result) == zel::eNotImplemented) GTEST_SKIP() << what << " is not built yet"; \
    } while (false)

// Adds helpers that start an operation and wait for its end, folding both stages into one result
// code: the start's own error if it was refused, otherwise the outcome's result, or eUnexpected if
// none arrived. Mounting takes the manager as an argument, while unmounting goes through manager_.
class ManagerLifeTest : public ManagerTest {
protected:
    // Mounts and waits for the mount's outcome; skips when mounting is missing.
    zel::result_t MountAndWait(ICryptoDiskManager& manager, const zel::string16_t& path, std::u16string_view password,
                               char16_t letter) {
        const zel::result_t started = manager.Mount(path, password, letter);
        if (zel::Failed(started)) return started;
        const std::optional<Outcome> outcome = NextOutcome(path, operation_type::Mount);
        return outcome ? outcome->result : zel::eUnexpected;
    }
    zel::result_t UnmountAndWait(const zel::string16_t& path) {
        const zel::result_t started = manager_->Unmount(path);
        if (zel::Failed(started)) return started;
        // The recorder listens at the host rather than at one manager, and outcomes are matched by
        // path and operation alone.
        const std::optional<Outcome> outcome = NextOutcome(path, operation_type::Unmount);
        return outcome ? outcome->result : zel::eUnexpected;
    }
};

TEST_F(ManagerLifeTest, DiskLivesFromCreationToDeletion) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);

    const zel::result_t mounted = MountAndWait(*manager_, path, u"password"sv, u'M');
    SKIP_UNLESS_BUILT(mounted, "mounting a disk object");
    ASSERT_EQ(mounted, zel::sOk) << Hex(mounted);
    EXPECT_EQ(manager_->IsMounted(path), zel::sOk);
    zel::string16_t backing;
    // Mounted as M and asked for as m: the lookup has to ignore case.
    EXPECT_EQ(manager_->GetCryptoDiskPathByVolume(u'm', &backing), zel::sOk);
    EXPECT_EQ(backing, path);
    // A mounted disk refuses to be renamed, so the file keeps its first name and the steps below
    // go on using `path`. The same call succeeds further down, once the disk is unmounted.
    EXPECT_EQ(manager_->Rename(path, PathOf("moved.cd")), eNotIdle);

    const zel::result_t unmounted = UnmountAndWait(path);
    SKIP_UNLESS_BUILT(unmounted, "unmounting a disk object");
    ASSERT_EQ(unmounted, zel::sOk) << Hex(unmounted);
    EXPECT_EQ(manager_->IsMounted(path), zel::sFalse);

    // The return value covers only the start; whether the password really changed is known from
    // the outcome awaited below.
    const zel::result_t changing = manager_->ChangePassword(path, u"password"sv, u"new password"sv);
    SKIP_UNLESS_BUILT(changing, "changing a disk's password");
    ASSERT_EQ(changing, zel::sOk);
    ASSERT_EQ(NextOutcome(path, operation_type::ChangePassword)->result, zel::sOk);
    // Trying the old password first shows that it was replaced and not merely joined by the new
    // one. The refused mount must also leave the letter M free for the next line.
    EXPECT_EQ(manager_->MountSynchronously(path, u"password"sv, u'M'), eWrongPassword);
    EXPECT_EQ(manager_->MountSynchronously(path, u"new password"sv, u'M'), zel::sOk);
    // The second unmount of this path: the fixture has already returned one such outcome, so this
    // waits for two in the list and takes the later one.
    ASSERT_EQ(UnmountAndWait(path), zel::sOk);

    const zel::string16_t renamed = PathOf("renamed.cd");
    ASSERT_EQ(manager_->Rename(path, renamed), zel::sOk);
    const zel::result_t deleting = manager_->Delete(renamed, u"new password"sv);
    SKIP_UNLESS_BUILT(deleting, "deleting a disk object");
    ASSERT_EQ(deleting, zel::sOk);
    EXPECT_EQ(NextOutcome(renamed, operation_type::Delete)->result, zel::sOk);
    // Two separate checks: the deletion removed the file under its new name, and the rename left
    // nothing under the old one.
    EXPECT_FALSE(std::filesystem::exists(directory_ / "renamed.cd"));
    EXPECT_FALSE(std::filesystem::exists(directory_ / "vault.cd"));
}

TEST_F(ManagerLifeTest, FailedSynchronousMountReturnsTheFailureAndUnregisters) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    // The synchronous call hands the failure back directly, so no outcome is awaited here.
    const zel::result_t mounted = manager_->MountSynchronously(path, u"wrong"sv, u'M');
    SKIP_UNLESS_BUILT(mounted, "mounting a disk object");
    EXPECT_EQ(mounted, eWrongPassword);
    // Unmount serves as a probe: eNotMounted means that the manager kept no entry for the disk
    // after the failure. An entry left behind could get in the way of the retry below, which uses
    // the same path and letter.
    EXPECT_EQ(manager_->Unmount(path), eNotMounted) << "the failed mount dropped the disk";
    EXPECT_EQ(manager_->MountSynchronously(path, u"password"sv, u'M'), zel::sOk) << "a fresh object mounts";
    EXPECT_EQ(UnmountAndWait(path), zel::sOk);
}

TEST_F(ManagerLifeTest, VolumeQueriesIgnoreTheLetterCase) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    const zel::result_t mounted = manager_->MountSynchronously(path, u"password"sv, u'N');
    SKIP_UNLESS_BUILT(mounted, "mounting a disk object");
    ASSERT_EQ(mounted, zel::sOk);
    EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'N'), zel::sOk);
    EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'n'), zel::sOk);
    // A letter with no disk behind it, to show that the two answers above are not given for just
    // any letter.
    EXPECT_EQ(manager_->IsVolumeCryptoDisk(u'O'), zel::sFalse);
    // The temporary manager is released at the end of this statement. The unmount below must still
    // succeed, so letting go of a manager that adopted a disk must not unmount it.
    EXPECT_EQ(NewManager()->IsVolumeCryptoDisk(u'n'), zel::sOk) << "a later manager adopts the mounted disk";
    EXPECT_EQ(UnmountAndWait(path), zel::sOk);
}

TEST_F(ManagerLifeTest, SecondManagerAdoptsMountedDisksAndUnmountsForBoth) {
    const zel::string16_t first = PathOf("first.cd");
    const zel::string16_t second = PathOf("second.cd");
    ASSERT_EQ(CreateDisk(first), zel::sOk);
    ASSERT_EQ(CreateDisk(second), zel::sOk);
    const zel::result_t mounted = manager_->MountSynchronously(first, u"password"sv, u'P');
    SKIP_UNLESS_BUILT(mounted, "mounting a disk object");
    ASSERT_EQ(mounted, zel::sOk);
    ASSERT_EQ(manager_->MountSynchronously(second, u"password"sv, u'Q'), zel::sOk);

    // Drops the lines traced so far, so that the counts below cover only what creating the second
    // manager writes.
    GetHost().Trace().ClearCaptured();
    const zel::Ref<ICryptoDiskManager> other = NewManager();
    // The text ends at the opening quote and so matches the line of either disk, giving 2. The
    // next check adds the path, the closing quote and the full stop, which leaves only the line
    // for `first`, giving 1.
    EXPECT_EQ(CapturedCount("Already mounted: \""), 2u);
    EXPECT_EQ(CapturedCount("Already mounted: \"" + Narrow(first) + "\"."), 1u);
    EXPECT_EQ(other->IsVolumeCryptoDisk(u'p'), zel::sOk);

    // The other manager unmounts; its outcome reaches both managers, and the
    // first one's object, still in state Mounted, no longer counts.
    ASSERT_EQ(other->ForceUnmount(first), zel::sOk);
    EXPECT_EQ(NextOutcome(first, operation_type::Unmount)->result, zel::sOk);
    // Can be asked as soon as the outcome is seen: manager_ subscribed before the recorder and has
    // handled the event by then.
    EXPECT_EQ(manager_->IsMounted(first), zel::sFalse);
    EXPECT_EQ(manager_->Unmount(first), eNotMounted) << "the stale entry is gone";
    EXPECT_EQ(other->IsVolumeCryptoDisk(u'P'), zel::sFalse);
    // Unmounting the first disk must not have touched the second, which manager_ mounted and can
    // still unmount itself.
    EXPECT_EQ(UnmountAndWait(second), zel::sOk);
}

// The release returns once the mount has ended; its outcome follows, once.
TEST_F(ManagerLifeTest, ReleasingTheManagerWaitsForARunningMount) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    const zel::result_t started = manager_->Mount(path, u"password"sv, u'R');
    SKIP_UNLESS_BUILT(started, "mounting a disk object");
    ASSERT_EQ(started, zel::sOk);
    // Cleared just before the release, so the single shutdown line counted below has to come from
    // it.
    GetHost().Trace().ClearCaptured();
    // manager_ is empty from here on, so the rest of the test works through the recorder and a new
    // manager.
    manager_.Reset();
    EXPECT_EQ(CapturedCount("Shutdown of asynchronous task complete."), 1u);
    const std::optional<Outcome> outcome = NextOutcome(path, operation_type::Mount);
    ASSERT_TRUE(outcome);
    // The release races with the mount, so either Finished or Cancelled is a correct end; only
    // Failed is not.
    EXPECT_NE(outcome->kind, Outcome::Kind::Failed) << Hex(outcome->result);
    const auto outcomes = events_.Outcomes();
    // NextOutcome takes one outcome and would not notice another. Counting mount outcomes of any
    // kind over the whole list catches one published twice.
    EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(),
                            [&](const Outcome& each) { return each.operation == operation_type::Mount; }),
              1);
    // A mount that finished outlives its manager, so a new one has to adopt the disk before it can
    // unmount it. After a cancelled mount there is nothing to undo.
    if (outcome->kind == Outcome::Kind::Finished) {
        EXPECT_EQ(NewManager()->ForceUnmount(path), zel::sOk);
    }
}

// Formatting needs a volume with a block device; without one it fails with a
// clear error. Either way the disk stays mounted and registered.
TEST_F(ManagerLifeTest, FormattingEndsWithOneOutcomeAndLeavesTheDiskMounted) {
    const zel::string16_t path = PathOf("vault.cd");
    ASSERT_EQ(CreateDisk(path), zel::sOk);
    const zel::result_t mounted = manager_->MountSynchronously(path, u"password"sv, u'T');
    SKIP_UNLESS_BUILT(mounted, "mounting a disk object");
    ASSERT_EQ(mounted, zel::sOk);
    const zel::result_t started = manager_->Format(path);
    SKIP_UNLESS_BUILT(started, "formatting a disk object");
    ASSERT_EQ(started, zel::sOk) << Hex(started);
    const std::optional<Outcome> outcome = NextOutcome(path, operation_type::Format);
    ASSERT_TRUE(outcome);
    // Progress is required only of a format that finished, since one that fails may end before
    // reporting any. The kind itself is not asserted, which lets the test pass with or without a
    // block device.
    if (outcome->kind == Outcome::Kind::Finished) {
        EXPECT_GT(events_.ProgressCount(), 0u);
    }
    EXPECT_EQ(manager_->IsMounted(path), zel::sOk);
    // Cancelling after the format has ended counts as success and must not disturb the mount,
    // which the unmount below confirms.
    EXPECT_EQ(manager_->CancelFormating(path), zel::sOk) << "nothing to cancel any more";
    EXPECT_EQ(UnmountAndWait(path), zel::sOk);
}

TEST_F(ManagerLifeTest, OlderFormatDiskIsRecognisedConvertedAndDeleted) {
    WriteLegacyDisk(directory_ / "old.img", "password");
    const zel::string16_t path = PathOf("old.img");
    // The query has three answers, all used in this test: sOk for an older-format disk whose
    // password fits, eWrongPassword when it does not fit, and sFalse once the file is no longer in
    // that format.
    EXPECT_EQ(manager_->IsLegacyCryptoDisk(path, u"password"sv), zel::sOk);
    EXPECT_EQ(manager_->IsLegacyCryptoDisk(path, u"wrong"sv), eWrongPassword);
    // The wrong password is refused by the call itself, before any operation starts, so there is
    // no outcome to wait for. The two checks below show that neither the manager's entries nor the
    // file changed.
    EXPECT_EQ(manager_->Delete(path, u"wrong"sv), eWrongPassword);
    EXPECT_EQ(manager_->Unmount(path), eNotMounted) << "a refused deletion registers nothing";
    EXPECT_TRUE(std::filesystem::exists(directory_ / "old.img"));

    const zel::result_t converting = manager_->ConvertLegacyCryptoDisk(path, u"password"sv);
    SKIP_UNLESS_BUILT(converting, "converting an older-format disk");
    ASSERT_EQ(converting, zel::sOk);
    ASSERT_EQ(NextOutcome(path, operation_type::ConvertLegacyCryptoDisk)->result, zel::sOk);
    // Conversion keeps the path: the same file now answers as a current disk and no longer as an
    // older one, and the mount below shows that it still opens with the same password.
    EXPECT_EQ(manager_->IsLegacyCryptoDisk(path, u"password"sv), zel::sFalse);
    EXPECT_EQ(manager_->IsCryptoDisk(path), zel::sOk);
    EXPECT_EQ(manager_->MountSynchronously(path, u"password"sv, u'S'), zel::sOk);
    EXPECT_EQ(UnmountAndWait(path), zel::sOk);
}

}  // namespace
}  // namespace manager_test
