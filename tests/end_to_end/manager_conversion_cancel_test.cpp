// Stopping a running conversion through the manager's conversion control:
// the older disk stays as it was, no temporary container is left, exactly
// one cancelled outcome comes, and the disk converts afterwards. A disk that
// is not converting is told so.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "encryption/crypto_disk/crypto_disk_conversion_control.h"
#include "encryption/crypto_disk/result_codes.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

namespace fs = std::filesystem;

// The conversion control is a second interface of the manager under test, and the outcomes it
// leads to arrive through the same events_ as those of the manager's own calls.
class ManagerConversionCancelTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // The disks get a directory of their own, so DiskFiles lists nothing but them and what a
        // conversion puts beside them.
        fs::create_directories(disks());
        ASSERT_EQ(manager_->QueryInterface(ICryptoDiskConversionControl::iid, control_.ReceiveVoid()), zel::sOk);
    }
    void TearDown() override {
        // The reference into the manager is released before the base fixture takes the manager
        // down.
        control_.Reset();
        ManagerTest::TearDown();
    }

    fs::path disks() const { return directory_ / "disks"; }
    zel::string16_t DiskPath(const std::string& name) const { return DrivePath(disks() / name); }
    std::vector<std::string> DiskFiles() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(disks()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before tests compare
        // them with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Waits (at most a minute) until the copy has reported progress.
    bool WaitForProgress() const {
        // 6000 waits of 10 ms make up the minute.
        for (int attempt = 0; attempt < 6000 && events_.ProgressCount() == 0; ++attempt)
            std::this_thread::sleep_for(10ms);
        return events_.ProgressCount() > 0;
    }
    // Counts over everything recorded so far, not just the next outcome, so a cancellation
    // reported twice gives 2.
    std::size_t CancelledConversions(const zel::string16_t& path) const {
        std::size_t count = 0;
        for (const Outcome& outcome : events_.Outcomes())
            count += outcome.path == path && outcome.operation == operation_type::ConvertLegacyCryptoDisk &&
                     outcome.kind == Outcome::Kind::Cancelled;
        return count;
    }

    zel::Ref<ICryptoDiskConversionControl> control_;
};

std::string Contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

TEST_F(ManagerConversionCancelTest, CancelStopsARunningConversionAndTheDiskConvertsLater) {
    // 64 << 20 is 67,108,864 bytes, large enough that the copy is likely still running when the
    // cancel arrives.
    WriteLegacyDisk(disks() / "old.img", "password", std::uint64_t(64) << 20);
    const std::string before = Contents(disks() / "old.img");
    const zel::string16_t path = DiskPath("old.img");

    ASSERT_EQ(manager_->ConvertLegacyCryptoDisk(path, u"password"sv), zel::sOk);
    ASSERT_TRUE(WaitForProgress()) << "the copy reports progress";
    // The result is kept and judged only once the outcome is known, because the conversion may
    // finish between the progress report and this call.
    const zel::result_t cancelled = control_->CancelConversion(path);
    const std::optional<Outcome> outcome = NextOutcome(path, operation_type::ConvertLegacyCryptoDisk);
    ASSERT_TRUE(outcome);
    if (outcome->kind == Outcome::Kind::Finished) GTEST_SKIP() << "the conversion ended before the cancel reached it";
    EXPECT_EQ(cancelled, zel::sOk) << Hex(cancelled);
    EXPECT_EQ(outcome->kind, Outcome::Kind::Cancelled) << Hex(outcome->result);
    EXPECT_EQ(CancelledConversions(path), 1u);
    EXPECT_EQ(DiskFiles(), std::vector<std::string>{"old.img"}) << "no temporary container beside the older disk";
    // Compared inside EXPECT_TRUE, so a mismatch does not print two 64 MiB strings.
    EXPECT_TRUE(Contents(disks() / "old.img") == before) << "the older disk as it was";
    EXPECT_EQ(manager_->IsLegacyCryptoDisk(path, u"password"sv), zel::sOk);
    EXPECT_EQ(control_->CancelConversion(path), eNotConverting) << "the cancelled conversion is gone";

    // The same path and password are used again, so anything the cancelled run left locked or
    // registered would make this fail.
    ASSERT_EQ(manager_->ConvertLegacyCryptoDisk(path, u"password"sv), zel::sOk);
    const std::optional<Outcome> converted = NextOutcome(path, operation_type::ConvertLegacyCryptoDisk);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->kind, Outcome::Kind::Finished) << Hex(converted->result);
    EXPECT_EQ(manager_->IsCryptoDisk(path), zel::sOk);
    // The converted disk takes the place of the older one under the same name.
    EXPECT_EQ(DiskFiles(), std::vector<std::string>{"old.img"});
    // Still one: the second conversion brought no late or repeated cancellation.
    EXPECT_EQ(CancelledConversions(path), 1u);
}

TEST_F(ManagerConversionCancelTest, ADiskThatIsNotConvertingIsToldSo) {
    const zel::string16_t created = DiskPath("vault.cd");
    ASSERT_EQ(CreateDisk(created), zel::sOk);
    WriteLegacyDisk(disks() / "old.img", "password");
    ASSERT_EQ(manager_->ConvertLegacyCryptoDisk(DiskPath("old.img"), u"password"sv), zel::sOk);
    // Waiting for the outcome makes sure the conversion is over, which the third case below
    // depends on.
    ASSERT_EQ(NextOutcome(DiskPath("old.img"), operation_type::ConvertLegacyCryptoDisk)->result, zel::sOk);

    const struct Case {
        const char* what;
        zel::string16_t path;
        zel::result_t expected;
    } cases[] = {
        {"a missing file", DiskPath("missing.img"), eNotConverting},
        {"a registered disk at rest", created, eNotConverting},
        {"a disk whose conversion has finished", DiskPath("old.img"), eNotConverting},
        {"no path", zel::string16_t(), zel::eInvalidArgument},
    };
    for (const Case& entry : cases) {
        // The empty entry is passed as a null pointer with length 0, which is an invalid argument
        // and not a disk that is not converting.
        const zel::ConstString16 path =
            entry.path.empty() ? zel::ConstString16{nullptr, 0} : zel::ConstString16(entry.path);
        const zel::result_t result = control_->CancelConversion(path);
        EXPECT_EQ(result, entry.expected) << entry.what << ": " << Hex(result);
    }
    // The refused cancellations must leave both disks recognisable as crypto disks.
    EXPECT_EQ(manager_->IsCryptoDisk(created), zel::sOk);
    EXPECT_EQ(manager_->IsCryptoDisk(DiskPath("old.img")), zel::sOk);
}

}  // namespace
}  // namespace manager_test
