/*
 * Backs the disk tests with a real host, an event listener and a way into the disk object's
 * internals. Access functions that reach into the object's fields take stateLock_ themselves, so a
 * test must not hold that lock when calling them. Operations report through events: the recorder
 * stores each one under its own lock and wakes the waiters, and CreateDisk waits on this for the
 * creation's outcome. SetUp builds directory, host and subscription in that order, and TearDown
 * undoes them in reverse.
 */
#include "disk_test_support.h"

#include <algorithm>

#include "frame/exception_mapping.h"
#include "host/testing/test_password_cost.h"
#include "zel/event_subscription.h"
#include "zel/task_launcher.h"

namespace encryption::file_encryption::crypto_disk {

zel::ByteVector CryptoDiskFileImplTestAccess::ExportContentKey(CryptoDiskFileImpl& disk) {
    std::scoped_lock guard(disk.stateLock_);
    zel::ByteVector key;
    if (disk.contentCryptoContext_) disk.contentCryptoContext_->ExportKey(&key);
    return key;
}

void CryptoDiskFileImplTestAccess::PrepareCreation(CryptoDiskFileImpl& disk, const zel::string16_t& path,
                                                   std::uint64_t size, std::u16string_view password) {
    std::scoped_lock guard(disk.stateLock_);
    disk.diskPath_ = path;
    disk.diskSize_ = size;
    disk.storedPassword_ = ProtectPassword(disk.memoryProtector_.Get(), zel::ConstString16(password));
}

void CryptoDiskFileImplTestAccess::StorePassword(CryptoDiskFileImpl& disk, std::u16string_view password) {
    std::scoped_lock guard(disk.stateLock_);
    disk.storedPassword_ = ProtectPassword(disk.memoryProtector_.Get(), zel::ConstString16(password));
}

// The lambda returns nothing, so a failure leaves it as an exception and MethodFrame turns that
// into the result code. The guard sits inside the lambda, so the lock is already released by then.
zel::result_t CryptoDiskFileImplTestAccess::EnsureDiskObjectsInitialized(CryptoDiskFileImpl& disk,
                                                                         bool provePassword) {
    return zel::MethodFrame(disk.Tracer(), "EnsureDiskObjectsInitialized", [&] {
        std::scoped_lock guard(disk.stateLock_);
        disk.EnsureDiskObjectsInitializedUnsafe(provePassword);
    });
}

// The contexts are built from meta_ as it stands after the first call, so the two calls can't be
// swapped. If the first throws, the second is skipped.
zel::result_t CryptoDiskFileImplTestAccess::OpenWithStoredPassword(CryptoDiskFileImpl& disk) {
    return zel::MethodFrame(disk.Tracer(), "OpenWithStoredPassword", [&] {
        std::scoped_lock guard(disk.stateLock_);
        disk.EnsureDiskObjectsInitializedUnsafe(false);
        disk.CreateCryptoContextsUnsafe(disk.meta_);
    });
}

zel::result_t CryptoDiskFileImplTestAccess::UpdateOndiskMeta(CryptoDiskFileImpl& disk, const CryptoDiskMeta& meta) {
    return zel::MethodFrame(disk.Tracer(), "UpdateOndiskMeta", [&] {
        std::scoped_lock guard(disk.stateLock_);
        disk.UpdateOndiskMetaUnsafe(meta);
    });
}

zel::result_t CryptoDiskFileImplTestAccess::StartAsyncOperation(CryptoDiskFileImpl& disk, crypto_disk_state state) {
    return zel::MethodFrame(disk.Tracer(), "StartAsyncOperation", [&] {
        std::scoped_lock guard(disk.stateLock_);
        disk.StartAsyncOperationUnsafe(state);
    });
}

// The bool of each pair picks the kind of stage: the pairs (a, true), (b, false) add a as
// impersonated, then b as privileged. Stages are added in the order of the vector.
zel::Ref<Functor> CryptoDiskFileImplTestAccess::MakeFunctor(
    CryptoDiskFileImpl& disk, const std::vector<std::pair<StageFunction, bool>>& stages,
    const CompletionOptions& options) {
    zel::Ref<Functor> functor = zel::MakeObject<Functor>(disk.ServiceLocator());
    functor->AssignToMaster(zel::Ref<CryptoDiskFileImpl>(&disk));
    for (const auto& [stage, impersonated] : stages) {
        if (impersonated) {
            functor->AddImpersonatedStage(stage);
        } else {
            functor->AddPrivilegedStage(stage);
        }
    }
    functor->SetCompletionOptions(options);
    return functor;
}

zel::result_t CryptoDiskFileImplTestAccess::Launch(CryptoDiskFileImpl& disk, Functor& functor) {
    zel::Ref<zel::ITaskLauncher> launcher;
    if (const zel::result_t result = zel::QueryService(disk.ServiceLocator(), launcher); zel::Failed(result))
        return result;
    // The lock covers both steps, and the task is stored before the launch, so code that takes
    // stateLock_ cannot find the functor launched but not yet registered.
    std::scoped_lock guard(disk.stateLock_);
    disk.currentTask_ = zel::Ref<ICompletionAndShutdown>(&functor);
    return launcher->Launch(&functor);
}

namespace testing_support {

zel::result_t EventRecorder::QueryInterface(zel::iid_t iid, void** object) {
    if (iid == 0 || iid == ICryptoDiskManagerEvents::iid) {
        *object = static_cast<ICryptoDiskManagerEvents*>(this);
        AddRef();
        return zel::sOk;
    }
    *object = nullptr;
    return zel::eInterfaceNotSupported;
}

zel::result_t EventRecorder::OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) {
    Record({RecordedEvent::Kind::Failed, record->operation, record->path, record->result, std::nullopt});
    return zel::sOk;
}

zel::result_t EventRecorder::OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) {
    Record({RecordedEvent::Kind::Finished, record->operation, record->path, record->result, std::nullopt});
    return zel::sOk;
}

// The result stored for a cancellation is not read from the record but fixed here to
// eOperationCancelled.
zel::result_t EventRecorder::OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) {
    Record({RecordedEvent::Kind::Cancelled, record->operation, record->path, zel::eOperationCancelled, std::nullopt});
    return zel::sOk;
}

// The percentage travels in the result field: 40 percent is stored as result 40. Check kind before
// reading result as a code.
zel::result_t EventRecorder::OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress* record) {
    Record({RecordedEvent::Kind::Progress, record->operation, record->path,
            static_cast<zel::result_t>(record->percent), std::nullopt});
    return zel::sOk;
}

// The callback runs before the lock is taken, because it may query the recorder, and lock_ is not
// recursive. Storing the event afterwards means a woken waiter finds stateSeen filled in.
// onOutcome itself is read without a lock, so set it only while no operation can report.
void EventRecorder::Record(RecordedEvent event) {
    if (event.kind != RecordedEvent::Kind::Progress && onOutcome) event.stateSeen = onOutcome(event.path);
    std::scoped_lock guard(lock_);
    events_.push_back(std::move(event));
    arrived_.notify_all();
}

// The count is a total since the recorder was made, not a number of new outcomes. The condition is
// tested before the first wait, so outcomes that arrived earlier count too.
bool EventRecorder::WaitForOutcomes(std::size_t count) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, std::chrono::minutes(1), [&] {
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const RecordedEvent& event) {
                   return event.kind != RecordedEvent::Kind::Progress;
               })) >= count;
    });
}

std::size_t EventRecorder::OutcomeCount() const {
    std::scoped_lock guard(lock_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const RecordedEvent& event) {
        return event.kind != RecordedEvent::Kind::Progress;
    }));
}

std::vector<RecordedEvent> EventRecorder::Events() const {
    std::scoped_lock guard(lock_);
    return events_;
}

std::vector<RecordedEvent> EventRecorder::OutcomesFor(const zel::string16_t& path) const {
    std::vector<RecordedEvent> outcomes;
    // Events() takes the lock, so holding it here as well would deadlock. The elements can be
    // moved because they belong to a temporary copy. Arrival order is kept, which lets callers use
    // back() as the latest outcome.
    for (RecordedEvent& event : Events())
        if (event.path == path && event.kind != RecordedEvent::Kind::Progress) outcomes.push_back(std::move(event));
    return outcomes;
}

zel::string16_t DrivePath(const std::filesystem::path& path) {
    zel::string16_t result = u"Z:";
    // For example /tmp/a.cd becomes Z:\tmp\a.cd. The step through unsigned char keeps a byte such
    // as 0xC3 at 0x00C3; where char is signed it would widen to 0xFFC3.
    for (char character : std::filesystem::absolute(path).string())
        result.push_back(character == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(character)));
    return result;
}

void DiskTest::SetUp() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name keep tests that run in parallel out of each other's files.
    // The directory is emptied first, as an aborted run may have left one with the same name.
    directory_ = std::filesystem::temp_directory_path() /
                 ("zel-disk-" + std::to_string(getpid()) + "-" + test->test_suite_name() + "-" + test->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_ / "state");
    zel::host::HostOptions options;
    options.stateDirectory = directory_ / "state";
    options.trace.level = zel::traceLevelDetail;
    options.trace.capture = true;
    zel::host::testing::UseTestPasswordCost(options);
    host_ = std::make_unique<zel::host::Host>(options);
    ProvideHeldServiceIfMissing();
    ASSERT_EQ(zel::GetService<zel::IEventSubscription>(Locator())->Subscribe(&events_, ICryptoDiskManagerEvents::iid),
              zel::sOk);
}

// Every disk object holds the host service 0x13C3D4EF without calling it.
// A host that does not offer it yet gets an inert object in its place.
void DiskTest::ProvideHeldServiceIfMissing() {
    constexpr zel::iid_t heldServiceIid = 0x13C3D4EF;
    zel::Ref<zel::IObject> service;
    // The host's own service wins; the inert one steps in only when the lookup fails.
    if (zel::Succeeded(host_->GetService(heldServiceIid, service.ReceiveVoid()))) return;
    host_->OverrideService(heldServiceIid, zel::Ref<zel::IObject>(&heldService_));
}

// Answers every iid with itself, but as a plain IObject, so a holder must not call methods of any
// other interface on it.
zel::result_t DiskTest::InertService::QueryInterface(zel::iid_t iid, void** object) {
    *object = static_cast<zel::IObject*>(this);
    AddRef();
    (void)iid;
    return zel::sOk;
}

// host_ is still null if SetUp stopped early. The host goes before the directory, because its
// state directory lies inside it.
void DiskTest::TearDown() {
    if (host_) zel::GetService<zel::IEventSubscription>(Locator())->Unsubscribe(&events_);
    host_.reset();
    std::filesystem::remove_all(directory_);
}

zel::IServiceLocator* DiskTest::Locator() { return host_->Locator(); }

zel::Ref<CryptoDiskFileImpl> DiskTest::NewDisk() {
    try {
        return zel::MakeObject<CryptoDiskFileImpl>(Locator());
    } catch (const zel::Exception& exception) {
        std::string text;
        for (char16_t unit : zel::FullDescription(exception)) text.push_back(static_cast<char>(unit));
        ADD_FAILURE() << "the disk object cannot be constructed: " << text;
        throw;
    }
}

zel::Ref<CryptoDiskFileImpl> DiskTest::CreateDisk(const std::filesystem::path& file, std::u16string_view password,
                                                  const CryptoDiskSettings& settings) {
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    // Taken before InitNew: a count taken later could already include this creation's outcome, and
    // the wait for one more would run into the timeout.
    const std::size_t before = events_.OutcomeCount();
    const zel::string16_t path = DrivePath(file);
    EXPECT_EQ(disk->InitNew(path, 1 << 20, zel::ConstString16(password), settings), zel::sOk);
    EXPECT_TRUE(events_.WaitForOutcomes(before + 1));
    const auto outcomes = events_.OutcomesFor(path);
    EXPECT_FALSE(outcomes.empty());
    if (!outcomes.empty()) {
        EXPECT_EQ(outcomes.back().kind, RecordedEvent::Kind::Finished);
    }
    return disk;
}

zel::Ref<CryptoDiskFileImpl> DiskTest::OpenDisk(const std::filesystem::path& file) {
    zel::Ref<CryptoDiskFileImpl> disk = NewDisk();
    EXPECT_EQ(disk->InitExisting(DrivePath(file)), zel::sOk);
    return disk;
}

// Counts lines, not occurrences: a line holding the text twice counts once.
std::size_t DiskTest::CapturedCount(std::string_view text) const {
    const auto lines = host_->Trace().Captured();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Ids differ only in their first byte, so equal values of first give equal ids.
CryptoDiskSettings SettingsWithId(unsigned char first, std::optional<char16_t> letter) {
    CryptoDiskSettings settings;
    settings.id.fill(0x5A);
    settings.id[0] = first;
    settings.lastMountDiskLetter = letter;
    return settings;
}

}  // namespace testing_support
}  // namespace encryption::file_encryption::crypto_disk
