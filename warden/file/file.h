// One open file, read and written at absolute offsets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zel/result.h"

namespace encryption::warden {

// Bytes [offset, offset + length) of a file.
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const FileRange&) const = default;
};

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class File {
public:
    virtual ~File() = default;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads exactly `buffer.size()` bytes at `offset`; eInvalidSize when the
    // file ends first.
    virtual zel::result_t ReadAt(std::uint64_t offset, std::span<unsigned char> buffer) = 0;
    // Writes all of `data` at `offset`. On failure an unknown prefix of `data`
    // may have reached the file.
    virtual zel::result_t WriteAt(std::uint64_t offset, std::span<const unsigned char> data) = 0;
    // Makes every completed write durable.
    virtual zel::result_t Sync() = 0;
    virtual zel::result_t GetSize(std::uint64_t* size) = 0;
    // Grows or shrinks the file; growth leaves a hole (no blocks allocated).
    virtual zel::result_t SetSize(std::uint64_t size) = 0;
    // The ranges of the file that hold no blocks (holes), in order; a file
    // system that cannot tell reports none.
    virtual zel::result_t FindHoles(std::vector<FileRange>* holes) = 0;
    // Frees the blocks of `range` (it then reads as zeros); the size stays.
    virtual zel::result_t Deallocate(const FileRange& range) = 0;
    // Which file this is, to tell it from another file at the same path.
    virtual zel::result_t GetIdentity(FileIdentity* identity) = 0;
    // An exclusive lock on the whole file that belongs to this open file (not
    // to the process or the path): every other open of the file, in any
    // process, sees it, and it ends when this file is closed or its process
    // dies. Taking it again through this file is allowed. eSharingViolation
    // while another open holds a lock on the file.
    virtual zel::result_t LockExclusive() = 0;
    virtual void Unlock() = 0;
};

}  // namespace encryption::warden
