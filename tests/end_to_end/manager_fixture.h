// What the end-to-end tests of the manager share: a real host that loads the
// module with dlopen, a temporary directory with the host's state, a manager
// created through the host, and a recorder of the operation events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "host/host.h"
#include "host/host_tracer.h"
#include "zel/ref.h"

namespace manager_test {

using namespace std::literals;

using namespace encryption::file_encryption::crypto_disk;

struct Outcome {
    enum class Kind { Failed, Finished, Cancelled } kind;
    operation_type operation;
    zel::string16_t path;
    zel::result_t result;
};

// Subscribed to the operation events for the fixture's lifetime.
class OutcomeRecorder final : public ICryptoDiskManagerEvents {
public:
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override;

    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) override;
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) override;
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress* record) override;

    // Waits (at most a minute, which only a hung operation takes) until
    // `count` outcomes satisfy `match`.
    bool WaitFor(std::size_t count, const std::function<bool(const Outcome&)>& match);
    std::vector<Outcome> Outcomes() const;
    std::size_t ProgressCount() const;

private:
    void Record(Outcome outcome);

    std::atomic<std::uint32_t> references_{0};
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Outcome> outcomes_;
    std::size_t progress_ = 0;
};

// The drive-letter form of a POSIX path (Z: is bound to /).
zel::string16_t DrivePath(const std::filesystem::path& path);
std::string Narrow(const zel::string16_t& text);

class ManagerTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t diskSize = 1 << 20;

    void SetUp() override;
    void TearDown() override;

    // A host with a new manager, and its end: what its task launcher runs
    // has ended, and published its outcome, once StopHost returns.
    void StartHost();
    void StopHost();
    zel::Ref<ICryptoDiskManager> NewManager();
    // An older-format disk of `dataBytes` (256 KiB unless told) at `file`,
    // whose every 8-byte word holds its offset.
    static void WriteLegacyDisk(const std::filesystem::path& file, const std::string& password,
                                std::uint64_t dataBytes = 256 * 1024);
    zel::host::Host& GetHost() { return *host_; }
    // The drive-letter path of `name` in the test's directory.
    zel::string16_t PathOf(const std::string& name) const { return DrivePath(directory_ / name); }
    // Waits for the next outcome of `operation` on `path` that this fixture
    // has not returned yet; fails the test on a timeout.
    std::optional<Outcome> NextOutcome(const zel::string16_t& path, operation_type operation);
    // Creates a disk and waits for its creation's outcome (its result).
    zel::result_t CreateDisk(const zel::string16_t& path, std::u16string_view password = u"password",
                             std::uint64_t size = diskSize);
    std::size_t CapturedCount(const std::string& text) const;

    std::filesystem::path directory_;
    OutcomeRecorder events_;
    zel::Ref<ICryptoDiskManager> manager_;

private:
    std::unique_ptr<zel::host::Host> host_;
    std::map<std::pair<zel::string16_t, operation_type>, std::size_t> consumed_;
};

// A result code as text for failure messages.
std::string Hex(zel::result_t result);

}  // namespace manager_test
