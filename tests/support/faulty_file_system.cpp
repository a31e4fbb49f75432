/*
 * Wraps the files of the real file system so that writes and syncs can be made to fail.
 * FaultyFileSystem opens or creates the real file and Wrap puts a FaultyFile around it. All files
 * of one file system share a FaultPlan, so the byte budget counts across them, and a test can
 * change the plan while files are open.
 */
#include "faulty_file_system.h"

#include <algorithm>

namespace encryption::warden::test {

namespace {

class FaultyFile final : public File {
public:
    FaultyFile(std::unique_ptr<File> real, std::shared_ptr<FaultPlan> plan)
        : real_(std::move(real)), plan_(std::move(plan)) {}

    zel::result_t ReadAt(std::uint64_t offset, std::span<unsigned char> buffer) override {
        return real_->ReadAt(offset, buffer);
    }
    zel::result_t WriteAt(std::uint64_t offset, std::span<const unsigned char> data) override {
        // The share of the budget is claimed at once, so that writes of several
        // threads never spend it twice (and never turn it into "unlimited").
        std::int64_t budget = plan_->writeBudget.load();
        std::int64_t rest = 0;
        do {
            // A negative budget means no limit and is never counted down. The check is inside the
            // loop because a failed exchange reloads the budget.
            if (budget < 0) return real_->WriteAt(offset, data);
            // With a budget of 10, a write of 4 leaves 6; a following write of 8 leaves 0, stores
            // its first 6 bytes and fails. From then on a write that has any data stores nothing
            // and fails.
            rest = std::max<std::int64_t>(budget - static_cast<std::int64_t>(data.size()), 0);
        } while (!plan_->writeBudget.compare_exchange_weak(budget, rest));
        if (static_cast<std::uint64_t>(budget) >= data.size()) return real_->WriteAt(offset, data);
        // The result is dropped on purpose: the caller gets the planned failure however the
        // partial write went.
        real_->WriteAt(offset, data.first(static_cast<std::size_t>(budget)));
        return plan_->failure;
    }
    zel::result_t Sync() override { return plan_->failSync ? plan_->failure.load() : real_->Sync(); }
    zel::result_t GetSize(std::uint64_t* size) override { return real_->GetSize(size); }
    zel::result_t SetSize(std::uint64_t size) override { return real_->SetSize(size); }
    zel::result_t FindHoles(std::vector<FileRange>* holes) override { return real_->FindHoles(holes); }
    zel::result_t Deallocate(const FileRange& range) override { return real_->Deallocate(range); }
    zel::result_t GetIdentity(FileIdentity* identity) override { return real_->GetIdentity(identity); }
    zel::result_t LockExclusive() override { return real_->LockExclusive(); }
    void Unlock() override { real_->Unlock(); }

private:
    std::unique_ptr<File> real_;
    std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

zel::result_t FaultyFileSystem::Wrap(zel::result_t status, std::unique_ptr<File>* file) {
    // On failure the pointer is left as the real file system left it, and the status passes
    // through unchanged.
    if (zel::Succeeded(status)) *file = std::make_unique<FaultyFile>(std::move(*file), plan_);
    return status;
}

zel::result_t FaultyFileSystem::Open(const std::string& path, std::unique_ptr<File>* file) {
    return Wrap(real_.Open(path, file), file);
}

zel::result_t FaultyFileSystem::CreateNew(const std::string& path, std::unique_ptr<File>* file) {
    return Wrap(real_.CreateNew(path, file), file);
}

}  // namespace encryption::warden::test
