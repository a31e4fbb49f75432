// Shared pieces of the warden tests: a temporary directory, drive-letter
// paths, keys, and a file system that cuts writes short.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "warden/file/file_system.h"
#include "warden/file/posix_file_system.h"
#include "warden/service/crypto_disk_manager_impl.h"
#include "zel/string.h"

namespace encryption::warden::test {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// "/tmp/x/a.cd" as "Z:\tmp\x\a.cd" (ASCII paths only).
zel::string16_t DrivePath(const std::string& posixPath);

// A key of `size` bytes derived from `seed`.
std::vector<unsigned char> MakeKey(unsigned seed, std::size_t size = 64);
std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed);
std::vector<unsigned char> ReadWholeFile(const std::string& path);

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

// A manager over the machine's file system with its own drive map and
// volume backend, so that tests do not share letters.
struct TestManager {
    explicit TestManager(std::shared_ptr<FileSystem> fileSystem = std::make_shared<PosixFileSystem>());

    WardenEnvironment environment;
    zel::Ref<driver::ICryptoDiskManager> manager;
};

}  // namespace encryption::warden::test
