/*
 * Starts a real host with its own state directory for a test and turns the manager's asynchronous
 * events into results a test can wait for. Event callbacks append outcomes to one locked list, and
 * NextOutcome reads that list through a counter kept per path and operation, so repeated
 * operations on one disk are told apart. StartHost has to succeed before manager_ is used, and
 * StopHost has to run before the directory is removed. The list and the counters both outlive a
 * stopped host, so they stay in step.
 */
#include "manager_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/host_task_launcher.h"
#include "host/host_tracer.h"
#include "format/secure_bytes.h"
#include "legacy_disk_writer.h"
#include "host/testing/test_password_cost.h"
#include "zel/event_subscription.h"

namespace manager_test {

// Answers to id 0 and to the events interface, and adds a reference for the pointer it hands out.
// The count never frees the recorder, which is a member of the fixture; other ids get a null
// pointer and an error.
zel::result_t OutcomeRecorder::QueryInterface(zel::iid_t iid, void** object) {
    if (iid == 0 || iid == ICryptoDiskManagerEvents::iid) {
        *object = static_cast<ICryptoDiskManagerEvents*>(this);
        AddRef();
        return zel::sOk;
    }
    *object = nullptr;
    return zel::eInterfaceNotSupported;
}

zel::result_t OutcomeRecorder::OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) {
    Record({Outcome::Kind::Failed, record->operation, record->path, record->result});
    return zel::sOk;
}

zel::result_t OutcomeRecorder::OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) {
    Record({Outcome::Kind::Finished, record->operation, record->path, record->result});
    return zel::sOk;
}

zel::result_t OutcomeRecorder::OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) {
    // A cancellation gets a fixed result code here, so that code reading only `result` still sees
    // that the operation did not succeed.
    Record({Outcome::Kind::Cancelled, record->operation, record->path, zel::eOperationCancelled});
    return zel::sOk;
}

zel::result_t OutcomeRecorder::OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress*) {
    std::scoped_lock guard(lock_);
    // No waiter is woken, because WaitFor looks only at outcomes.
    ++progress_;
    return zel::sOk;
}

void OutcomeRecorder::Record(Outcome outcome) {
    std::scoped_lock guard(lock_);
    outcomes_.push_back(std::move(outcome));
    // Wakes all waiters, since their predicates may differ and each has to recheck the list for
    // itself.
    arrived_.notify_all();
}

bool OutcomeRecorder::WaitFor(std::size_t count, const std::function<bool(const Outcome&)>& match) {
    std::unique_lock guard(lock_);
    // The predicate is tested before sleeping, so outcomes that arrived earlier count too. `match`
    // runs with `lock_` held and must not call back into the recorder. On a timeout the result is
    // the predicate's last value.
    return arrived_.wait_for(guard, std::chrono::minutes(1), [&] {
        return static_cast<std::size_t>(std::count_if(outcomes_.begin(), outcomes_.end(), match)) >= count;
    });
}

std::vector<Outcome> OutcomeRecorder::Outcomes() const {
    std::scoped_lock guard(lock_);
    return outcomes_;
}

std::size_t OutcomeRecorder::ProgressCount() const {
    std::scoped_lock guard(lock_);
    return progress_;
}

zel::string16_t DrivePath(const std::filesystem::path& path) {
    zel::string16_t result = u"Z:";
    for (char character : std::filesystem::absolute(path).lexically_normal().string())
        result.push_back(character == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(character)));
    return result;
}

std::string Narrow(const zel::string16_t& text) {
    std::string narrow;
    for (char16_t unit : text) narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return narrow;
}

std::string Hex(zel::result_t result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
    return text;
}

void ManagerTest::SetUp() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id with the suite and test names keeps test processes running side by side out
    // of each other's files; remove_all below clears what an earlier process with the same id may
    // have left.
    directory_ = std::filesystem::temp_directory_path() /
                 ("zel-manager-" + std::to_string(getpid()) + "-" + test->test_suite_name() + "-" + test->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_ / "state");
    StartHost();
}

void ManagerTest::TearDown() {
    StopHost();
    std::filesystem::remove_all(directory_);
}

void ManagerTest::StartHost() {
    zel::host::HostOptions options;
    options.modulePath = ZEL_TEST_MODULE_PATH;
    options.stateDirectory = directory_ / "state";
    options.trace.level = zel::traceLevelDetail;
    // CapturedCount searches these captured lines.
    options.trace.capture = true;
    zel::host::testing::UseTestPasswordCost(options);
    host_ = std::make_unique<zel::host::Host>(options);
    manager_ = NewManager();
    ASSERT_TRUE(manager_);
    // Listeners hear an event in the order they subscribed: the manager,
    // subscribed as it was made, has handled an outcome before the test sees it.
    ASSERT_EQ(host_->Service<zel::IEventSubscription>()->Subscribe(&events_, ICryptoDiskManagerEvents::iid),
              zel::sOk);
}

void ManagerTest::StopHost() {
    // The manager is released while the host that created it still exists. A second call finds no
    // host and returns, so TearDown may follow a test that stopped the host itself.
    manager_.Reset();
    if (!host_) return;
    // Operations still running end, and publish, before the listener goes.
    host_->TaskLauncher().Shutdown();
    host_->Service<zel::IEventSubscription>()->Unsubscribe(&events_);
    host_.reset();
}

void ManagerTest::WriteLegacyDisk(const std::filesystem::path& file, const std::string& password,
                                  std::uint64_t dataBytes) {
    encryption::legacy_disk::LegacyDiskWriterOptions options;
    options.iterations = 1000;
    encryption::legacy_disk::SecureBytes secret(password.size());
    std::copy(password.begin(), password.end(), secret.data());
    auto source = encryption::legacy_disk::DiskDataSource::FromPattern("offset", dataBytes);
    encryption::legacy_disk::LegacyDiskWriter(options).Write(file.string(), secret, *source);
}

zel::Ref<ICryptoDiskManager> ManagerTest::NewManager() {
    zel::Ref<ICryptoDiskManager> manager;
    const zel::result_t result = host_->CreateManager(manager.Receive());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed creation
    // is therefore reported but still returned, and StartHost checks the reference.
    EXPECT_EQ(result, zel::sOk) << Hex(result);
    return manager;
}

std::optional<Outcome> ManagerTest::NextOutcome(const zel::string16_t& path, operation_type operation) {
    const auto matches = [&](const Outcome& outcome) { return outcome.path == path && outcome.operation == operation; };
    // Starts at 0 for a new pair. For a second unmount of one path it is 1, so the wait is for two
    // matches and found[1] is returned. A timeout leaves it unchanged.
    std::size_t& consumed = consumed_[{path, operation}];
    if (!events_.WaitFor(consumed + 1, matches)) {
        ADD_FAILURE() << "no outcome of operation " << static_cast<int>(operation) << " on " << Narrow(path);
        return std::nullopt;
    }
    std::vector<Outcome> found;
    for (Outcome& outcome : events_.Outcomes())
        if (matches(outcome)) found.push_back(std::move(outcome));
    return found[consumed++];
}

zel::result_t ManagerTest::CreateDisk(const zel::string16_t& path, std::u16string_view password,
                                      std::uint64_t size) {
    const zel::result_t started = manager_->Create(path, size, password, CryptoDiskSettings{});
    // A refused start is returned at once; waiting for its outcome could only run into the
    // timeout.
    if (zel::Failed(started)) return started;
    const std::optional<Outcome> outcome = NextOutcome(path, operation_type::Create);
    return outcome ? outcome->result : zel::eUnexpected;
}

std::size_t ManagerTest::CapturedCount(const std::string& text) const {
    const auto lines = host_->Trace().Captured();
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

}  // namespace manager_test
