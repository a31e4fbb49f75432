// A size-limited tmpfs that one test mounts on a fresh temporary directory,
// so that it can fill a file system without touching anyone else's. It is
// unmounted and its directory removed when the object goes, also when the
// test fails. Mounting needs root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zel_test {

class SmallFileSystem final {
public:
    // nullptr, with the reason in `why`, where no tmpfs can be mounted.
    static std::unique_ptr<SmallFileSystem> Mount(std::uint64_t bytes, std::string* why);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    // Writes a filler file until no more than `leave` bytes are free (0: the
    // file system is full).
    void Fill(std::uint64_t leave = 0);
    // Removes the filler again.
    void Unfill();
    std::uint64_t FreeBytes() const;

private:
    explicit SmallFileSystem(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

// The bytes of storage that a file holds (not its size: a sparse file holds less).
std::uint64_t AllocatedBytes(const std::string& path);

}  // namespace zel_test
