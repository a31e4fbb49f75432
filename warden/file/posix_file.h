// A File over a POSIX descriptor, which it owns.
#pragma once

#include <utility>

#include "warden/file/file.h"
#include "zel_platform/unique_fd.h"

namespace encryption::warden {

class PosixFile final : public File {
public:
    explicit PosixFile(zel::platform::UniqueFd descriptor) : descriptor_(std::move(descriptor)) {}

    zel::result_t ReadAt(std::uint64_t offset, std::span<unsigned char> buffer) override;
    zel::result_t WriteAt(std::uint64_t offset, std::span<const unsigned char> data) override;
    zel::result_t Sync() override;
    zel::result_t GetSize(std::uint64_t* size) override;
    zel::result_t SetSize(std::uint64_t size) override;
    zel::result_t FindHoles(std::vector<FileRange>* holes) override;
    zel::result_t Deallocate(const FileRange& range) override;
    zel::result_t GetIdentity(FileIdentity* identity) override;
    zel::result_t LockExclusive() override;
    // A shared lock of the whole file: eSharingViolation while another open
    // of it holds the exclusive one.
    zel::result_t LockShared();
    void Unlock() override;

private:
    zel::platform::UniqueFd descriptor_;
};

}  // namespace encryption::warden
