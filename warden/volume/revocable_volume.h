// A Volume whose users can be cut off: after Revoke every operation fails
// with eNotReady. Counts the leases held on it.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "warden/volume/volume.h"

namespace encryption::warden {

class RevocableVolume final : public Volume {
public:
    explicit RevocableVolume(std::shared_ptr<Volume> inner) : inner_(std::move(inner)) {}

    std::uint64_t Size() const override { return inner_->Size(); }
    zel::result_t Read(std::uint64_t offset, std::span<unsigned char> buffer) override;
    zel::result_t Write(std::uint64_t offset, std::span<const unsigned char> data) override;
    zel::result_t Flush() override;
    zel::result_t FindUnallocated(std::vector<FileRange>* ranges) override;
    zel::result_t Deallocate(const FileRange& range) override;

    // Waits for operations in flight, then refuses every further one.
    void Revoke();

    void AddUser() { users_.fetch_add(1); }
    void RemoveUser() { users_.fetch_sub(1); }
    bool InUse() const { return users_.load() > 0; }

private:
    template <class Operation>
    zel::result_t Run(Operation operation);

    std::shared_ptr<Volume> inner_;
    std::shared_mutex revokeLock_;
    bool revoked_ = false;
    std::atomic<int> users_{0};
};

}  // namespace encryption::warden
