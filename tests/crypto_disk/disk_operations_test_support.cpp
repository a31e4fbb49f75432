#include "disk_operations_test_support.h"

#include "encryption/common/crypto_disk_state_store.h"
#include "win32/time.h"
#include "zel/data_storage.h"
#include "zel/storage_serializer.h"

namespace encryption::file_encryption::crypto_disk::testing_support {
namespace {

constexpr char stateStorageKey[] = "encryption_crypto_disk_state";

std::uint64_t FileTimeNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-nanosecond units in two 32-bit halves; the high half is widened before
    // the shift so that no bits are lost.
    return std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
}

}  // namespace

zel::result_t FileSystemDecorator::QueryInterface(zel::iid_t iid, void** object) {
    if (iid == 0 || iid == common::IFileSystem::iid) {
        *object = static_cast<common::IFileSystem*>(this);
        // The caller receives a counted reference, but the count doesn't control lifetime: Release
        // only decrements, and the fixture's unique_ptr destroys the object.
        AddRef();
        return zel::sOk;
    }
    *object = nullptr;
    return zel::eInterfaceNotSupported;
}

zel::result_t GatingTracer::QueryInterface(zel::iid_t iid, void** object) {
    if (iid == 0 || iid == zel::ITracer::iid) {
        *object = static_cast<zel::ITracer*>(this);
        AddRef();
        return zel::sOk;
    }
    *object = nullptr;
    return zel::eInterfaceNotSupported;
}

zel::result_t GatingTracer::Emit(char* buffer, std::size_t size) {
    // The match is decided under the lock, which is dropped before the message is forwarded, so
    // other threads can go on tracing while one is held.
    const bool stop = [&] {
        std::scoped_lock guard(lock_);
        if (armedText_.empty() || std::string_view(buffer, size).find(armedText_) == std::string_view::npos)
            return false;
        // Clearing the text disarms the gate, so only the first matching message stops its thread.
        armedText_.clear();
        reached_ = true;
        changed_.notify_all();
        return true;
    }();
    // The message is forwarded before the wait, so it has already gone to the real tracer while
    // the thread stands here.
    const zel::result_t result = real_->Emit(buffer, size);
    if (stop) {
        std::unique_lock guard(lock_);
        // This wait has no time limit: after arming, a test must call Open, or the held thread
        // never continues. If Open came first, the predicate is already true and the thread
        // passes.
        changed_.wait(guard, [&] { return open_; });
    }
    return result;
}

void GatingTracer::Arm(std::string text) {
    // All three fields change under one lock, so an emitting thread can't match the new text while
    // still seeing the gate open from an earlier round.
    std::scoped_lock guard(lock_);
    armedText_ = std::move(text);
    reached_ = false;
    open_ = false;
}

bool GatingTracer::WaitUntilReached() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return reached_; });
}

void GatingTracer::Open() {
    std::scoped_lock guard(lock_);
    open_ = true;
    changed_.notify_all();
}

crypto_disk_state DiskOperationsTest::StateOf(CryptoDiskFileImpl& disk) {
    crypto_disk_state state{};
    EXPECT_EQ(disk.GetState(&state), zel::sOk);
    return state;
}

std::size_t DiskOperationsTest::OutcomeCount() const { return events_.OutcomeCount(); }

RecordedEvent DiskOperationsTest::RunToOutcome(const std::function<zel::result_t()>& operation) {
    // Taken before the start, because the operation may publish its outcome before the call even
    // returns.
    const std::size_t before = OutcomeCount();
    const zel::result_t started = operation();
    EXPECT_EQ(started, zel::sOk) << "the operation did not start";
    // A refused start publishes nothing to wait for, so the start's own code is returned in a
    // Failed record.
    if (started != zel::sOk) return {RecordedEvent::Kind::Failed, operation_type::Create, {}, started, std::nullopt};
    EXPECT_TRUE(events_.WaitForOutcomes(before + 1));
    std::vector<RecordedEvent> outcomes;
    // Progress events are dropped so that positions match OutcomeCount. With 2 outcomes before the
    // start, the new one is at index 2.
    for (RecordedEvent& event : events_.Events())
        if (event.kind != RecordedEvent::Kind::Progress) outcomes.push_back(std::move(event));
    if (outcomes.size() <= before) return {RecordedEvent::Kind::Failed, operation_type::Create, {}, zel::eUnexpected, std::nullopt};
    return outcomes[before];
}

RecordedEvent DiskOperationsTest::MountToOutcome(CryptoDiskFileImpl& disk, char16_t letter,
                                                 std::u16string_view password) {
    return RunToOutcome([&] { return disk.Mount(letter, zel::ConstString16(password)); });
}

zel::Ref<driver::IVolume> DiskOperationsTest::OpenVolume(char16_t letter, zel::result_t* result) {
    zel::Ref<driver::IVolumeDirectory> volumes;
    EXPECT_EQ(zel::GetService<driver::ICryptoDiskManager>(Locator()).QueryInto(volumes), zel::sOk);
    zel::Ref<driver::IVolume> volume;
    const zel::result_t opened = volumes ? volumes->OpenVolume(letter, volume.Receive()) : zel::eUnexpected;
    if (result) *result = opened;
    return volume;
}

bool DiskOperationsTest::IsMountedAt(char16_t letter) {
    zel::result_t result = zel::sOk;
    return static_cast<bool>(OpenVolume(letter, &result)) && result == zel::sOk;
}

std::uint32_t DiskOperationsTest::StoredWrongCount(const DiskId& id) {
    auto storage = GetHost().Service<zel::IDataStorage>();
    zel::Ref<zel::IStorageReader> reader;
    // Zero also stands for a missing store or record, so a result of 0 doesn't prove that an entry
    // exists.
    if (!storage || zel::Failed(storage->OpenForReading(stateStorageKey, reader.Receive()))) return 0;
    CryptoDiskState state;
    EXPECT_EQ(GetHost().Service<zel::IStorageSerializer>()->ReadRecord(MakeRecordReference(state), reader.Get()),
              zel::sOk);
    for (const WrongPassword& record : state.wrongPasswordMap)
        if (record.id == id) return record.count;
    return 0;
}

void DiskOperationsTest::PlantWrongPasswords(const DiskId& id, std::uint32_t count, std::chrono::minutes age) {
    zel::Ref<ICryptoDiskStateConstruct> construct;
    ASSERT_EQ(zel::GetService<ICryptoDiskState>(Locator()).QueryInto(construct), zel::sOk);
    // Minutes become FILETIME units: 5 minutes are 5 * 60 * 10,000,000 = 3,000,000,000.
    const std::uint64_t ageInFileTime = static_cast<std::uint64_t>(age.count()) * 60 * 10'000'000;
    CryptoDiskStateSettings settings;
    settings.state.wrongPasswordMap.push_back({id, count, FileTimeNow() - ageInFileTime});
    ASSERT_EQ(construct->SetSettings(settings), zel::sOk);
}

FileSystemDecorator& DiskOperationsTest::DecorateFileSystem() {
    // The real service is fetched before the override; afterwards the same lookup would find the
    // decorator.
    fileSystem_ = std::make_unique<FileSystemDecorator>(zel::GetService<common::IFileSystem>(Locator()));
    GetHost().OverrideService(common::IFileSystem::iid, zel::Ref<zel::IObject>(fileSystem_.get()));
    return *fileSystem_;
}

GatingTracer& DiskOperationsTest::GateTracer() {
    tracer_ = std::make_unique<GatingTracer>(zel::GetService<zel::ITracer>(Locator()));
    GetHost().OverrideService(zel::ITracer::iid, zel::Ref<zel::IObject>(tracer_.get()));
    return *tracer_;
}

}  // namespace encryption::file_encryption::crypto_disk::testing_support
