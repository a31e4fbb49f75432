// A file system for tests that passes every call to the machine's own and
// fails writes and syncs on demand, at a chosen byte, with a chosen cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "warden/file/file_system.h"
#include "warden/file/posix_file_system.h"

namespace encryption::warden::test {

// Write failures on demand: after `writeBudget` more bytes a write stores
// only what fits (a short write) and fails with `failure`, as a full file
// system (eOutOfSpace), a failing disk (eMediaError) or a crash in the middle
// of it would leave the file; `failSync` makes every sync fail with `failure`.
struct FaultPlan {
    std::atomic<std::int64_t> writeBudget{-1};
    std::atomic<bool> failSync{false};
    std::atomic<zel::result_t> failure{zel::eMediaError};
};

class FaultyFileSystem final : public FileSystem {
public:
    explicit FaultyFileSystem(std::shared_ptr<FaultPlan> plan) : plan_(std::move(plan)) {}

    zel::result_t Open(const std::string& path, std::unique_ptr<File>* file) override;
    zel::result_t CreateNew(const std::string& path, std::unique_ptr<File>* file) override;
    zel::result_t Rename(const std::string& from, const std::string& to) override { return real_.Rename(from, to); }
    zel::result_t Replace(const std::string& from, const std::string& to) override { return real_.Replace(from, to); }
    zel::result_t Remove(const std::string& path) override { return real_.Remove(path); }
    zel::result_t GetIdentity(const std::string& path, FileIdentity* identity) override {
        return real_.GetIdentity(path, identity);
    }
    zel::result_t Canonical(const std::string& path, std::string* canonical) override {
        return real_.Canonical(path, canonical);
    }

private:
    zel::result_t Wrap(zel::result_t status, std::unique_ptr<File>* file);

    std::shared_ptr<FaultPlan> plan_;
    PosixFileSystem real_;
};

}  // namespace encryption::warden::test
