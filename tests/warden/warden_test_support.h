// Shared pieces of the warden tests: a temporary directory, drive-letter
// paths, keys, and a manager over any file system (faulty_file_system.h fails writes).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faulty_file_system.h"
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

// A manager over the machine's file system with its own drive map and
// volume backend, so that tests do not share letters.
struct TestManager {
    explicit TestManager(std::shared_ptr<FileSystem> fileSystem = std::make_shared<PosixFileSystem>());

    WardenEnvironment environment;
    zel::Ref<driver::ICryptoDiskManager> manager;
};

}  // namespace encryption::warden::test
