// The plain contents of a volume, read and written at any byte offset.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "warden/file/file.h"

#include "zel/result.h"

namespace encryption::warden {

class Volume {
public:
    virtual ~Volume() = default;
    Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    virtual std::uint64_t Size() const = 0;
    // Both fail with eInvalidSize, touching nothing, when the range passes the
    // end of the volume.
    virtual zel::result_t Read(std::uint64_t offset, std::span<unsigned char> buffer) = 0;
    virtual zel::result_t Write(std::uint64_t offset, std::span<const unsigned char> data) = 0;
    virtual zel::result_t Flush() = 0;
    // The ranges whose storage holds no blocks, in order; none where the
    // storage cannot tell.
    virtual zel::result_t FindUnallocated(std::vector<FileRange>* ranges) {
        ranges->clear();
        return zel::sOk;
    }
    // Gives the storage of a range back; it then reads as a range that was
    // never written.
    virtual zel::result_t Deallocate(const FileRange&) { return zel::eNotSupported; }
};

}  // namespace encryption::warden
