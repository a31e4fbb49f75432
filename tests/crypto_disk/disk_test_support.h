// What the disk object tests share: a real host with a temporary state
// directory, a listener that records the operation events, and access to the
// disk object's internal operations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "impl/crypto_disk_file_impl.h"
#include "host/host.h"
#include "host/host_tracer.h"
#include "impl/disk_secrets.h"

using namespace std::literals;

namespace encryption::file_encryption::crypto_disk {

// The disk object's internals, for tests only.
struct CryptoDiskFileImplTestAccess {
    static void SetState(CryptoDiskFileImpl& disk, crypto_disk_state state) {
        std::scoped_lock guard(disk.stateLock_);
        disk.SetStateUnsafe(state);
    }
    static bool HasCurrentTask(CryptoDiskFileImpl& disk) {
        std::scoped_lock guard(disk.stateLock_);
        return static_cast<bool>(disk.currentTask_);
    }
    static bool HasContexts(CryptoDiskFileImpl& disk) {
        std::scoped_lock guard(disk.stateLock_);
        return disk.metaCryptoContext_ && disk.contentCryptoContext_;
    }
    static bool HasCryptoDisk(CryptoDiskFileImpl& disk) {
        std::scoped_lock guard(disk.stateLock_);
        return static_cast<bool>(disk.m_cryptoDisk);
    }
    static bool HasPassword(CryptoDiskFileImpl& disk) {
        std::scoped_lock guard(disk.stateLock_);
        return disk.storedPassword_.has_value();
    }
    static zel::Ref<ICompletionAndShutdown> CurrentTask(CryptoDiskFileImpl& disk) {
        std::scoped_lock guard(disk.stateLock_);
        return disk.currentTask_;
    }
    static CryptoDiskMeta Meta(CryptoDiskFileImpl& disk) {
        std::scoped_lock guard(disk.stateLock_);
        return disk.meta_;
    }
    static zel::Ref<driver::ICryptoDisk> CryptoDisk(CryptoDiskFileImpl& disk) {
        std::scoped_lock guard(disk.stateLock_);
        return disk.m_cryptoDisk;
    }
    static zel::ByteVector ExportContentKey(CryptoDiskFileImpl& disk);
    // Fills what a creation needs without starting it.
    static void PrepareCreation(CryptoDiskFileImpl& disk, const zel::string16_t& path, std::uint64_t size,
                                std::u16string_view password);
    static void StorePassword(CryptoDiskFileImpl& disk, std::u16string_view password);
    // The internal operation's outcome as a result code (what a public
    // operation would return for it).
    static zel::result_t EnsureDiskObjectsInitialized(CryptoDiskFileImpl& disk, bool provePassword);
    // Opens the disk with its stored password without looking at the lock.
    static zel::result_t OpenWithStoredPassword(CryptoDiskFileImpl& disk);
    static zel::result_t UpdateOndiskMeta(CryptoDiskFileImpl& disk, const CryptoDiskMeta& meta);
    static zel::result_t StartAsyncOperation(CryptoDiskFileImpl& disk, crypto_disk_state state);
    // A runner for `disk` with the given stages, not launched.
    static zel::Ref<Functor> MakeFunctor(CryptoDiskFileImpl& disk,
                                         const std::vector<std::pair<StageFunction, bool>>& stages,
                                         const CompletionOptions& options);
    static zel::result_t Launch(CryptoDiskFileImpl& disk, Functor& functor);
};

namespace testing_support {

struct RecordedEvent {
    enum class Kind { Failed, Finished, Cancelled, Progress } kind;
    operation_type operation;
    zel::string16_t path;
    zel::result_t result = 0;
    // The publishing disk object's state as the listener saw it.
    std::optional<crypto_disk_state> stateSeen;
};

// Subscribed to ICryptoDiskManagerEvents for the lifetime of the fixture.
class EventRecorder final : public ICryptoDiskManagerEvents {
public:
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override;

    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) override;
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress* record) override;

    // Called with each outcome's path, without any lock of the recorder held;
    // its answer is stored as the state seen.
    std::function<std::optional<crypto_disk_state>(const zel::string16_t& path)> onOutcome;

    // Waits until `count` outcomes (not progress) have arrived; false after
    // a minute, which only a hung operation takes.
    bool WaitForOutcomes(std::size_t count);
    // The outcomes (not progress) that have arrived so far.
    std::size_t OutcomeCount() const;
    std::vector<RecordedEvent> Events() const;
    std::vector<RecordedEvent> OutcomesFor(const zel::string16_t& path) const;

private:
    void Record(RecordedEvent event);

    std::atomic<std::uint32_t> references_{0};
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<RecordedEvent> events_;
};

// The drive-letter form of a POSIX path (Z: is bound to /).
zel::string16_t DrivePath(const std::filesystem::path& path);

// Makes the host hand out `replacement` for `iid` while it lives. Declared
// after the replacement, so the host lets go of it first.
class ServiceOverride final {
public:
    ServiceOverride(zel::host::Host& host, zel::iid_t iid, zel::IObject* replacement) : host_(host), iid_(iid) {
        host_.OverrideService(iid_, zel::Ref<zel::IObject>(replacement));
    }
    ServiceOverride(const ServiceOverride&) = delete;
    ServiceOverride& operator=(const ServiceOverride&) = delete;
    ~ServiceOverride() { host_.RestoreService(iid_); }

private:
    zel::host::Host& host_;
    zel::iid_t iid_;
};

class DiskTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    zel::IServiceLocator* Locator();
    zel::host::Host& GetHost() { return *host_; }
    zel::Ref<CryptoDiskFileImpl> NewDisk();
    // A disk created with `password`; waits for its outcome.
    zel::Ref<CryptoDiskFileImpl> CreateDisk(const std::filesystem::path& file, std::u16string_view password,
                                            const CryptoDiskSettings& settings = {});
    // A fresh object for an existing container (Created, not opened).
    zel::Ref<CryptoDiskFileImpl> OpenDisk(const std::filesystem::path& file);
    std::size_t CapturedCount(std::string_view text) const;

    std::filesystem::path directory_;
    EventRecorder events_;

private:
    struct InertService final : zel::IObject {
        std::uint32_t AddRef() override { return ++references; }
        std::uint32_t Release() override { return --references; }
        zel::result_t QueryInterface(zel::iid_t iid, void** object) override;
        std::atomic<std::uint32_t> references{0};
    };
    void ProvideHeldServiceIfMissing();

    InertService heldService_;
    std::unique_ptr<zel::host::Host> host_;
};

CryptoDiskSettings SettingsWithId(unsigned char first, std::optional<char16_t> letter = std::nullopt);

}  // namespace testing_support
}  // namespace encryption::file_encryption::crypto_disk
